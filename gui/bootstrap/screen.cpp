/*
 * Builds the pages of the bootstrap screen and turns the system manager's views into what they
 * show. Create makes the elements and must run before Update, which works on them. In a frame
 * Update takes the newest pending view from the shared ViewStore, apply copies it into the
 * message, the bar and, for a printer type selection, the list rows, and the bar then moves its
 * spot. A tap on a row reaches ChooseRow, which queues a confirmation and leaves the wait and the
 * request to a detached thread, so the frame waits for neither.
 */
#include "gui/bootstrap/screen.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/format.h"
#include "common/sync.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/image.h"
#include "gui/glimra/redraw.h"
#include "gui/glimra/separator.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::bootstrap {

namespace g = glimra;

namespace {

// Seconds for one sweep from end to end; the swing's value below is for one way, so there and back
// also takes 1.6 s.
constexpr double kSweepSeconds = 1.6;
constexpr double kSwingSeconds = 0.8;

std::shared_ptr<g::GImage> Picture(artwork::Icon icon) {
  return g::newImage(artwork::IconBytes(icon), true, theme::HueShift(), false);
}

g::ElementPtr Spacer() { return g::NewGridLayout({}, {-1}, {-1}); }

}  // namespace

void bootstrapProgressBar::SetPosition(g::Point2D p) {
  position = p;
  g::RequestRedraw();
}

void bootstrapProgressBar::SetSize(g::Point2D s) {
  size = s;
  g::RequestRedraw();
}

// The phase is the spot's place along the fill, 0 at the left end and 1 at the right. A sweep
// wraps round: 0.95 and a frame of 0.16 s (0.16 / 1.6 = 0.1) give 0.05.
void bootstrapProgressBar::Advance(double dt) {
  if (!animated) return;
  if (dt < 0 || dt > 0.25) dt = 0;
  if (!waiting) {
    phase = std::fmod(phase + dt / kSweepSeconds, 1.0);
  } else {
    const double before = phase;
    phase += direction * dt / kSwingSeconds;
    // The swing cuts off the overshoot at an end: 0.95 + 0.08 / 0.8 = 1.05 becomes 1, and the spot
    // heads back.
    if (phase >= 1) {
      phase = 1;
      direction = -1;
    } else if (phase <= 0 && before != 0) {
      phase = 0;
      direction = 1;
    }
  }
  if (dt > 0) g::RequestRedraw();
}

void bootstrapProgressBar::ReDraw(g::RenderContext& ctx) {
  const int left = static_cast<int>(position.X), top = static_cast<int>(position.Y);
  const int width = static_cast<int>(size.X), height = static_cast<int>(size.Y);
  if (width <= 0 || height <= 0) return;
  (void)ctx.SetDrawColor(background.R, background.G, background.B, background.A);
  (void)ctx.FillRect(SDL_Rect{left, top, width, height});
  int filled = width;
  // Waiting, or a view without a percentage, fills the whole width; otherwise 20 percent of 470 px
  // gives 94. The clamp keeps the fill inside the bar.
  if (!waiting && progress) filled = static_cast<int>(width * std::clamp(*progress, 0.0, 100.0) / 100);
  if (filled <= 0) return;
  (void)ctx.SetDrawColor(color.R, color.G, color.B, color.A);
  (void)ctx.FillRect(SDL_Rect{left, top, filled, height});
  if (!animated) return;
  // The spot may stand out above and below the bar: a height of 3 px gives a radius of 5.4.
  double f = std::clamp(1.8 * height, 3.0, 8.0);
  // A fill narrower than the spot shrinks it: 6 px give a radius of 3, the travel becomes 0 and
  // the spot stays within the fill.
  if (filled < 2 * f) f = filled / 2.0;
  const double cx = left + f + (filled - 2 * f) * phase;
  const double cy = top + height / 2.0;
  // The circle is drawn in rows 1 px high, r being half the row's width at offset o from the
  // centre. Narrower rows are fainter, which softens the top and bottom: where r is 0.6 of f,
  // alpha is 123.
  for (double o = -f; o <= f; o += 1) {
    const double r = f * std::sqrt(std::max(0.0, 1 - (o / f) * (o / f)));
    if (r <= 0) continue;
    const auto alpha = static_cast<std::uint8_t>(std::clamp(205 * r / f, 20.0, 205.0));
    (void)ctx.SetDrawColor(255, 255, 255, alpha);
    (void)ctx.FillRect(SDL_Rect{static_cast<int>(cx - r), static_cast<int>(cy + o), static_cast<int>(2 * r), 1});
  }
}

theme::Color ProgressFill(const std::string& progress_color, const theme::Theme& theme) {
  if (progress_color == "normal") return theme.Basic;
  if (progress_color == "success") return {74, 180, 95, 255};
  if (progress_color == "error") return {220, 70, 70, 255};
  return theme.Accent;
}

g::ElementPtr StartupPage(const theme::Theme& theme, g::ElementPtr bar, g::ElementPtr text) {
  // The logo keeps its own pixel size (the centre layout then leaves it so): scaled to
  // the row it would be blurred.
  auto picture = Picture(artwork::Icon::StartupLogo);
  picture->SetSize({static_cast<double>(artwork::IconWidth(artwork::Icon::StartupLogo)),
                    static_cast<double>(artwork::IconHeight(artwork::Icon::StartupLogo))});
  auto logo = g::NewCenterLayout({picture});
  // The equal shares left and right centre the bar. The seven row shares below add up to 480, so
  // on a page 480 px high a share is one pixel and the bar is 3 px high.
  auto bar_row = g::NewGridLayout({Spacer(), std::move(bar), Spacer()}, {-1, 470, -1}, {-1});
  auto page = g::NewGridLayout({Spacer(), logo, Spacer(), bar_row, Spacer(), std::move(text), Spacer()}, {-1},
                               {-204, -72, -17, -3, -14, -29, -141});
  page->Background = theme.White;
  return page;
}

// Makes a new Text that takes over the text of the one before, or "Запуск" the first time. The bar
// is the same object on any page built here, so its state carries over.
g::ElementPtr BootstrapScreen::buildProgressPage() {
  message_ = widgets::text::NewText(message_ ? message_->GetText() : "Запуск", widgets::text::Header3(), theme_.Darkness,
                                    g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  return StartupPage(theme_, progressBar_, message_);
}

// Built once, with a scroll area that fillList fills later. On 800 x 480 the band, the side column
// and the header leave the list 672 x 308.
g::ElementPtr BootstrapScreen::buildListPage() {
  auto title = widgets::text::NewText("Выберите тип принтера", widgets::text::Header3(), theme_.Darkness, g::AlignLeft,
                                      g::AlignMiddle, g::TextFitEllipsis);
  auto hint = widgets::text::NewText("Нажмите на строку, чтобы продолжить", widgets::text::SubscrInputTextName(),
                                     theme_.Basic, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  auto header = g::NewMarginLayout({g::NewGridLayout({title, hint}, {-1}, {-1, 24})}, {18, 28, 12, 28});
  listScroll_ = std::make_shared<g::ScrollElement>();
  listScroll_->ScrollDeceleration = 2000;
  auto body = g::NewGridLayout({header, listScroll_}, {-1}, {116, -1});
  body->Background = theme_.White;
  auto side = g::NewGridLayout({}, {-1}, {-1});
  side->Background = theme_.Back;
  auto band = g::NewGridLayout({}, {-1}, {-1});
  band->Background = theme_.Darkness;
  auto lower = g::NewGridLayout({side, body}, {128, -1}, {-1});
  return g::NewGridLayout({band, lower}, {-1}, {56, -1});
}

// Builds the rows from selection_, which must already hold the new types: a row's click handler
// keeps just an index into it, so the two must change together.
void BootstrapScreen::fillList() {
  g::ElementList rows;
  auto separator = [&] { return g::NewSimpleRect({}, {0, 1}, theme_.Basic); };
  rows.push_back(separator());
  for (std::size_t i = 0; i < selection_.size(); ++i) {
    const PrinterType& type = selection_[i];
    auto name = widgets::text::NewText(type.Name, widgets::text::InputName(), theme_.Darkness, g::AlignLeft,
                                       g::AlignMiddle, g::TextFitEllipsis);
    auto id = widgets::text::NewText(common::Sprintf("HW%02d", type.ID), widgets::text::InputName(), theme_.Darkness,
                                     g::AlignRight, g::AlignMiddle, g::TextFitEllipsis);
    auto grid = g::NewGridLayout({Spacer(), name, Spacer(), id, Spacer(), g::NewCenterLayout({Picture(artwork::Icon::ListChevron)}),
                                  Spacer()},
                                 {24, -1, 16, 90, 16, 20, 24}, {-1});
    auto row = std::make_shared<g::Button>();
    row->Size = {0, 56};
    row->CornerRadius = 8;
    row->Color_ = theme_.White;
    row->Element_ = g::NewMarginLayout({grid}, {0, 16, 0, 16});
    const theme::Color accent = theme_.Accent, normal = theme_.Darkness;
    // The handlers hold the two texts and not the row: a row whose own handler owned it would
    // never be freed.
    row->SetOnPressStart([name, id, accent](g::Button&) {
      name->SetColor(accent);
      id->SetColor(accent);
    });
    row->SetOnPressEnd([name, id, normal](g::Button&) {
      name->SetColor(normal);
      id->SetColor(normal);
    });
    row->OnClickEvent = [this, i](g::Button&) { ChooseRow(i); };
    rows.push_back(row);
    rows.push_back(separator());
  }
  listScroll_->SetElements(std::move(rows));
}

void BootstrapScreen::ChooseRow(std::size_t index) {
  if (index >= selection_.size()) return;
  // A copy, since a newer view may replace selection_ while the dialog is open.
  const PrinterType type = selection_[index];
  auto answer = std::make_shared<common::Channel<int>>(1);
  notify_.QueueNotify({"Подтвердить выбор", "Тип принтера", common::Sprintf("%s\nHW%02d", type.Name, type.ID),
                       {"Отмена", "Подтвердить"}, answer});
  // The answer task keeps only what it needs: the dialog may outlive this screen (the
  // hand-over drops both), and then no answer ever comes.
  std::thread([answer, type, views = views_, api = api] {
    // Blocks until the dialog is answered, hence the thread. 1 stands for "Подтвердить", the
    // second button; anything else ends the task without a request.
    auto pressed = answer->Recv();
    if (!pressed || *pressed != 1) return;
    BootstrapRequest r;
    r.Cmd = "printer_type_selected";
    r.ProtocolVersion = kProtocolVersion;
    r.SelectionRequestID = views->CurrentView().SelectionRequestID;
    r.HardwareType = type.ID;
    (void)api.Request(r);  // the system manager's next view tells the outcome
  }).detach();
}

void BootstrapScreen::showPage(const g::ElementPtr& page) {
  if (contentRoot_ == page) return;
  // The new page takes the place of the old one, so this must come before contentRoot_ is changed.
  page->SetSize(contentRoot_->GetSize());
  page->SetPosition(contentRoot_->GetPosition());
  contentHost_->Elements = {page};
  contentHost_->RequestLayoutUpdate();
  contentRoot_ = page;
}

g::ElementPtr BootstrapScreen::Create(g::Point2D size, const theme::Theme& theme) {
  theme_ = theme;
  progressBar_ = std::make_shared<bootstrapProgressBar>();
  progressBar_->color = theme.Accent;
  progressBar_->background = theme.Disabled;
  // The theme and the bar must be set by now: both builders read the theme, and the progress page
  // takes the bar in.
  contentRoot_ = buildProgressPage();
  listRoot_ = buildListPage();
  contentHost_ = g::NewGridLayout({contentRoot_}, {-1}, {-1});
  notifyRoot_ = notify_.Create(size, theme, xl_);
  root_ = g::NewGridLayout({contentHost_}, {-1}, {-1});
  root_->SetSize(size);
  // The layer goes on the window here, while root_ is left to the caller. Without a Glimra it is
  // built but not added.
  if (xl_ && notifyRoot_) xl_->AddElementToRoot(g::WithZ(notifyRoot_, 1000));
  return root_;
}

void BootstrapScreen::apply(const BootstrapView& v) {
  message_->SetText(v.Message);
  progressBar_->progress = v.Progress;
  progressBar_->animated = v.Mode == "progress" || v.Mode == "waiting" || v.Mode == "printer_type_selection";
  progressBar_->waiting = v.Mode == "waiting";
  progressBar_->color = ProgressFill(v.ProgressColor, theme_);
  // A new view restarts the spot at the left end, even when the mode stays the same.
  progressBar_->phase = 0;
  progressBar_->direction = 1;
  g::RequestRedraw();
  if (v.Mode == "printer_type_selection") {
    selection_ = v.PrinterTypes;
    fillList();
    // A further selection just gets new rows on the page already shown.
    if (!listMode_) showPage(listRoot_);
    listMode_ = true;
  } else if (listMode_) {
    // This replaces message_, so the text set at the top went to the old element; the new one is
    // set below.
    showPage(buildProgressPage());
    message_->SetText(v.Message);
    listMode_ = false;
  }
}

void BootstrapScreen::Update(double dt, g::Point2D size, const g::ElementList& children) {
  notify_.Update(dt, size, children);
  // Taken before the bar's step, so the spot of a new view already moves in this frame.
  if (auto v = views_->TakePending()) apply(*v);
  progressBar_->Advance(dt);
  if (root_ && (root_->GetSize().X != size.X || root_->GetSize().Y != size.Y)) root_->SetSize(size);
}

}  // namespace varnod::gui::bootstrap

/*
 * Drives a screensaver from one frame step: the overlay's Update compares the toolkit clock with
 * the last touch, refreshes the card, then moves it within bounds taken from the card's new size.
 * Touches arrive through the activity layer, which hands them to handleActivity. Data takes
 * another path: SetData leaves a copy behind a mutex and a flag, and the card applies it in its
 * next Update. Neither Update does anything before Create. Overlay and card share one theme
 * object, through which a bounce recolours the ring.
 */
#include "gui/widgets/screensaver/screensaver.h"

#include <algorithm>
#include <cmath>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/glimra/random.h"
#include "gui/widgets/platform_logo/platform_logo.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::screensaver {
namespace {

namespace g = glimra;

constexpr double kGap = 8;
constexpr double kRimWidth = 20;
constexpr double kBounceRotation = 37;
constexpr theme::Color kBlack{0, 0, 0, 255};

// Drops spaces and tabs: "1 ч 20 м" becomes "1ч20м". A text of blanks alone comes out empty, which
// makes the card show the clock.
std::string WithoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// A layer as wide and tall as the screen that reports every touch to its owner.
class activityLayer : public g::Element {
 public:
  activityLayer(ScreenSaverOverlay* owner, g::Point2D size) : owner_(owner), size_(size) {}
  void Free() override {}
  g::ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return opacity_; }
  g::Point2D GetPosition() const override { return position_; }
  g::Point2D GetSize() const override { return size_; }
  void ProcessInputEvent(g::SimpleInputEvent& event) override {
    // Touches outside the bounds leave the idle clock running. Whether an event is consumed is
    // left to handleActivity.
    if (owner_ && g::CheckIfEventInBounds(*this, event)) owner_->handleActivity(&event);
  }
  void ReDraw(g::RenderContext&) override {}
  void SetOpacity(double o) override { opacity_ = o; }
  void SetPosition(g::Point2D p) override { position_ = p; }
  void SetSize(g::Point2D s) override { size_ = s; }

 private:
  // Not owned: the overlay has to outlive the layer.
  ScreenSaverOverlay* owner_;
  g::Point2D position_;
  g::Point2D size_;
  double opacity_ = 1;
};

}  // namespace

double randomFloat(double min, double max) { return min + (max - min) * g::ProcessRandom().Float64(); }

// ---- The card ----

std::shared_ptr<g::GridLayout> ScreenSaverWidget::Create(std::shared_ptr<theme::Theme> theme) {
  // Data set before this call is not applied, as the flag is cleared; SetData has to come after
  // Create.
  pendingUpdate_.store(false);
  printerType_ = 0;
  timeRemaining_.clear();
  const theme::Theme& th = *theme;
  progressText_ = text::NewText("0%", text::Header1Header2(), th.White, g::AlignCenter, g::AlignMiddle,
                                g::TextFitEllipsis);
  platformLogo_ = platform_logo::CreateUnknownPlatformLogo();
  progressBar_ = progressbar::NewCircleProgressBar(theme, 0, kRimWidth, progressText_);
  // One element spread over the first cell of each row. Update swaps ring and logo by changing
  // what the slots hold.
  progressBarSlots_ = g::WithOccupyMultipleSlots(progressBar_, 3);
  auto label = [&](const g::TextPreset& preset, const std::string& sample) {
    return text::NewText(sample, preset, th.White, g::AlignLeft, g::AlignTop, g::TextFitMarquee);
  };
  // The samples only give the card its first size.
  printerNetNameLabel_ = label(text::Header3(), "Принтер-образец");
  printTaskStateLabel_ = label(text::Header1Header2(), "Печать ");
  printTaskNameLabel_ = label(text::Header1Header2(), "образец_задания_печати.gc");
  timeLabel_ = label(text::Header4Label(), "20ч.11м.");
  printTaskLayout_ = g::NewGridLayout({printTaskStateLabel_, printTaskNameLabel_},
                                      {printTaskStateLabel_->GetPreferredSizeForWidth(0).X, -1}, {-1});
  auto name_margin = g::NewMarginLayout({printerNetNameLabel_}, {0, 0, 0, 0});
  auto task_margin = g::NewMarginLayout({printTaskLayout_}, {-8, 0, 0, 0});
  auto time_margin = g::NewMarginLayout({timeLabel_}, {-20, 0, -20, 0});
  // Three cells a row: picture, gap, text. The zero sizes stand until updateSize below, which must
  // run before returning because the overlay reads the card's size at once.
  root_ = g::NewGridLayout({progressBarSlots_[0], nullptr, name_margin, progressBarSlots_[1], nullptr, task_margin,
                            progressBarSlots_[2], nullptr, time_margin},
                           {0, kGap, 0}, {0, 0, 0});
  root_->Background = kBlack;
  // The card moves a pixel every frame and changes a few times a minute: drawn from a
  // texture of its own it costs one quad a frame instead of its ground, picture and texts.
  root_->CacheLayer = true;
  updateSize();
  return root_;
}

void ScreenSaverWidget::SetData(const ScreensaverData& data) {
  {
    std::lock_guard lock(updateMu_);
    updateData_ = data;
  }
  // Raised after the data is stored, so an Update that sees the flag finds this data or newer. Of
  // several calls between two frames the last one wins.
  pendingUpdate_.store(true);
  g::RequestRedraw();
}

g::ElementPtr ScreenSaverWidget::Shown() const {
  auto slot = std::dynamic_pointer_cast<g::MultiSlotElement>(progressBarSlots_.empty() ? nullptr : progressBarSlots_[0]);
  return slot ? slot->GetElement() : nullptr;
}

double ScreenSaverWidget::GetScreensaverWidth() const { return root_ ? root_->GetSize().X : 0; }
double ScreenSaverWidget::GetScreensaverHeight() const { return root_ ? root_->GetSize().Y : 0; }

void ScreenSaverWidget::Update(double, g::Point2D, const g::ElementList&) {
  if (!root_) return;
  // Cleared before the copy: a SetData in between raises it again, and the next frame applies the
  // data once more instead of losing it.
  if (pendingUpdate_.exchange(false)) {
    ScreensaverData d;
    {
      std::lock_guard lock(updateMu_);
      d = updateData_;
    }
    const g::ElementPtr shown = d.IsPrinting ? g::ElementPtr(progressBar_) : g::ElementPtr(platformLogo_);
    for (const auto& e : progressBarSlots_) {
      auto slot = std::dynamic_pointer_cast<g::MultiSlotElement>(e);
      if (slot && slot->Element_ != shown) slot->Element_ = shown;
    }
    if (auto last = std::dynamic_pointer_cast<g::MultiSlotElement>(progressBarSlots_.back())) {
      last->SetSize(last->GetSize());  // the shown element takes the whole column
    }
    printerNetNameLabel_->SetText(d.PrinterNetName);
    if (d.PrinterType != printerType_) {
      printerType_ = d.PrinterType;
      platformLogo_->ReplaceImage(platform_logo::PlatformLogoImage(d.PrinterType));
    }
    if (d.IsPrinting) {
      // Ring and text share a whole percent: 0.125 gives 12.5, rounded away from zero to 13, so p
      // is 0.13 and the text "13%".
      const double p = std::round(100 * d.Progress) / 100;
      printTaskStateLabel_->SetText(d.PrintStatus);
      // Compared without its blanks, so "Печать " shows the job name while "Пауза " leaves it
      // empty.
      printTaskNameLabel_->SetText(text::TrimSpace(d.PrintStatus) == "Печать" ? d.TaskName : "");
      progressText_->SetText(common::Sprintf("%.0f%%", p * 100));
      progressBar_->Update(p, kRimWidth);
    } else {
      printTaskStateLabel_->SetText("");
      printTaskNameLabel_->SetText("Готов к печати");
      progressText_->SetText("");
    }
    // Kept in a member because the time line is worked out every frame: the clock must move on
    // without new data.
    timeRemaining_ = d.TimeRemaining;
  }
  std::string time = WithoutBlanks(timeRemaining_);
  if (time.empty()) {
    const common::CivilTime t = common::LocalCivilTime(g::ToolkitClock().WallNow());
    time = common::Sprintf("%02d:%02d", t.hour, t.minute);
  }
  if (timeLabel_->Value != time) timeLabel_->SetText(time);
  updateSize();
  root_->RequestLayoutUpdate();
}

// Needs root_->Columns already set by updateSize, since the state may not be wider than the text
// column. An empty state gets width 0 and leaves the row to the job label.
void ScreenSaverWidget::updatePrintTaskStateLayout(const std::string& state) {
  const double column2 = root_->Columns.size() == 3 ? root_->Columns[2] : 0;
  const double width = state.empty() ? 0 : std::min(printTaskStateLabel_->GetPreferredSizeForWidth(0).X, column2);
  printTaskStateLabel_->SetSize({width, printTaskStateLabel_->GetSize().Y});
  printTaskLayout_->Columns = {width, -1};
  printTaskLayout_->RequestLayoutUpdate();
}

// Sizes the card from its texts. With the name 40 high, state and job 60 and the time 85, the rows
// are 40, 52 and 40; their sum, 132, is also the first column's width, which makes the picture's
// area square.
void ScreenSaverWidget::updateSize() {
  const g::Point2D name = printerNetNameLabel_->GetPreferredSizeForWidth(0);
  const g::Point2D state = printTaskStateLabel_->GetPreferredSizeForWidth(0);
  const g::Point2D job = printTaskNameLabel_->GetPreferredSizeForWidth(0);
  const g::Point2D time = timeLabel_->GetPreferredSizeForWidth(0);
  const double row0 = name.Y;
  const double row1 = std::max(job.Y - 8, state.Y - 8);
  const double row2 = time.Y - 45;
  const double column0 = row0 + row1 + row2;
  // State and job together ask for at most 500: 120 + 600 counts as 500. A longer name or time can
  // still widen the column.
  const double column2 = std::max({name.X, std::min(state.X + job.X, 500.0), time.X});
  root_->Columns = {column0, kGap, column2};
  root_->Rows = {row0, row1, row2};
  updatePrintTaskStateLayout(printTaskStateLabel_->Value);
  const g::Point2D size{column0 + kGap + column2, column0};
  if (root_->GetSize() != size) root_->SetSize(size);
}

// ---- The overlay ----

std::shared_ptr<g::GridLayout> ScreenSaverOverlay::Create(g::Point2D screen) {
  screenSize_ = screen;
  enabled_ = false;
  idleTimeout_ = std::chrono::seconds(60);
  active_ = false;
  curRotation_ = 0;
  // The overlay's own theme object, whose colours Update overwrites. The base colours are kept
  // because each turn starts from them, not from the last result.
  theme_ = std::make_shared<theme::Theme>(theme::CreateGTheme());
  baseAccentColor_ = theme_->Accent;
  baseColor_ = theme_->Disabled;
  ssEl_ = ss_.Create(theme_);
  const double w = ss_.GetScreensaverWidth(), h = ss_.GetScreensaverHeight();
  maxX_ = std::max(screen.X - w, 0.0);
  posX_ = randomFloat(0, maxX_);
  xDir_ = randomFloat(-1, 1) > 0 ? 1 : -1;
  maxY_ = std::max(screen.Y - h, 0.0);
  posY_ = randomFloat(0, maxY_);
  yDir_ = randomFloat(-1, 1) > 0 ? 1 : -1;
  // The card is the fifth of nine cells, so Columns[1] and Rows[1] hold its size, and Update
  // rewrites them.
  root_ = g::NewGridLayout({nullptr, nullptr, nullptr, nullptr, ssEl_, nullptr, nullptr, nullptr, nullptr}, {-1, w, -1},
                           {-1, h, -1});
  root_->Background = kBlack;
  root_->SetSize(screen);
  root_->SetOpacity(0);
  lastActivity_ = g::ToolkitClock().Now();
  return root_;
}

void ScreenSaverOverlay::Configure(bool enabled, std::chrono::nanoseconds idle_timeout) {
  enabled_ = enabled;
  idleTimeout_ = idle_timeout > std::chrono::nanoseconds(0) ? idle_timeout : std::chrono::seconds(60);
  lastActivity_ = g::ToolkitClock().Now();
  if (!enabled) {
    active_ = false;
    if (root_) root_->SetOpacity(0);
  }
}

g::ElementPtr ScreenSaverOverlay::CreateActivityLayer(g::Point2D size) {
  return std::make_shared<activityLayer>(this, size);
}

void ScreenSaverOverlay::handleActivity(g::SimpleInputEvent* event) {
  if (!event) return;
  lastActivity_ = g::ToolkitClock().Now();
  // active_ drops at the first event, so the release that follows a waking press passes through
  // unconsumed.
  if (active_) {
    active_ = false;
    if (root_) root_->SetOpacity(0);
    event->Consumed = true;  // the waking touch does not reach the screen
  }
}

void ScreenSaverOverlay::Update(double dt, g::Point2D screen, const g::ElementList& children) {
  if (!root_) return;
  if (screen != screenSize_) {
    screenSize_ = screen;
    root_->SetSize(screen);
  }
  if (!enabled_) return;
  // Reaching the time-out exactly is enough, and the same frame goes on to update and move the
  // card.
  if (!active_ && g::ToolkitClock().Now() - lastActivity_ >= idleTimeout_) {
    active_ = true;
    root_->SetOpacity(1);
  }
  if (!active_) return;
  // Comes first because new texts may resize the card, and the bounds below depend on its size.
  ss_.Update(dt, screen, children);
  const double w = ss_.GetScreensaverWidth(), h = ss_.GetScreensaverHeight();
  root_->Columns[1] = w;
  root_->Rows[1] = h;
  // A card larger than the screen gets a bound of 0; std::clamp below needs an upper limit no
  // lower than 0.
  maxX_ = std::max(screenSize_.X - w, 0.0);
  maxY_ = std::max(screenSize_.Y - h, 0.0);
  bool bounced = false;
  // A bounce turns the ring's colours 37 degrees further from the base colours.
  auto step = [&](double& pos, double& dir, double max) {
    // With max 300, a step from 299.5 to 300.5 lands on 300 and turns back. With max 0 each step
    // bounces, so both axes together add 74 degrees in a frame.
    pos += dir;
    if (pos > max || pos < 0) {
      pos = std::clamp(pos, 0.0, max);
      dir = -dir;
      curRotation_ += kBounceRotation;
      theme_->Accent = theme::ShiftHue(baseAccentColor_, curRotation_);
      theme_->Disabled = theme::ShiftHue(baseColor_, curRotation_);
      bounced = true;
    }
  };
  step(posY_, yDir_, maxY_);
  step(posX_, xDir_, maxX_);
  if (bounced && ss_.Ring()) ss_.Ring()->Refresh();
  ssEl_->SetPosition({posX_, posY_});
}

}  // namespace varnod::gui::widgets::screensaver

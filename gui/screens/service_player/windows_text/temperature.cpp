#include "gui/screens/service_player/windows_text/temperature.h"

#include <algorithm>
#include <string>

#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace text = widgets::text;
namespace buttons = widgets::buttons;

namespace {

g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

// Form button i in the option or primary style, sending its own record; an empty place
// when the form has no such button.
g::ElementPtr FormButtonAt(const theme::Theme& theme, const Snapshot& s, const Callbacks& cb, std::size_t i,
                           bool option) {
  if (i >= s.Buttons.size()) return Empty();
  const Button& b = s.Buttons[i];
  auto tap = [press = cb.OnButtonPress, b](g::Button&) {
    if (press) press(b);
  };
  auto button = option ? buttons::CreateOptionButton(toDisplayLabel(b.label), theme, tap)
                       : buttons::CreatePrimaryButton(toDisplayLabel(b.label), theme, tap);
  if (b.disabled) button->SetDisabled(true);
  return button;
}

struct Framed {
  g::ElementPtr root;
  std::unique_ptr<HorizontalProgressBar> bar;
};

// The frame both pages share: title, bar, and the 3 x 5 content grid with the subtitle,
// the description slot over two rows, the divider and `right` over three, button 0 at
// the bottom left and `bottomRight`.
Framed InformationPage(const theme::Theme& theme, const Snapshot& s, const Callbacks& cb, g::ElementPtr right,
                       g::ElementPtr bottomRight) {
  auto bar = NewHorizontalProgressBar(theme, s.ProgressPct);
  const g::ElementList description = g::WithOccupyMultipleSlots(buildDescriptionSlot(theme, s.Description, s.WidgetData), 2);
  const g::ElementList divider =
      g::WithOccupyMultipleSlots(g::NewCenterLayout({g::NewSimpleRect({}, {1, 0}, theme.Basic)}), 3);
  const g::ElementList side = g::WithOccupyMultipleSlots(std::move(right), 3);
  auto content = g::NewGridLayout(
      {serviceText(s.Subtitle, theme.Counter, text::Keyboard()), divider[0], side[0],  //
       nullptr, divider[1], side[1],                                                  //
       description[0], divider[2], side[2],                                           //
       description[1], nullptr, nullptr,                                              //
       FormButtonAt(theme, s, cb, 0, true), nullptr, std::move(bottomRight)},
      {-1, 36, -1}, {28, 16, -1, 35, 72});
  auto column = g::NewGridLayout({serviceText(s.Title, theme.Basic, text::Header1Header2()), bar->Root(), content},
                                 {-1}, {47, 36, -1});
  column->Background = theme.White;
  auto margin = g::NewMarginLayout({column}, {32, 24});
  margin->Background = theme.White;
  return {margin, std::move(bar)};
}

}  // namespace

std::int64_t shownChoice(const WidgetDataMap& data) {
  std::int64_t n = std::max<std::int64_t>(WidgetInt(data, "selected"), 1);
  const std::int64_t total = WidgetInt(data, "total");
  if (total > 0) n = std::min(n, total);
  return n;
}

// ---- temperature --------------------------------------------------------------------------

ServicePlayerTemperature::ServicePlayerTemperature(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

ServicePlayerTemperature::~ServicePlayerTemperature() { Free(); }

g::ElementPtr ServicePlayerTemperature::createRightActions() {
  const auto& list = snapshot_.Buttons;
  if (list.size() < 2) return Empty();
  g::ElementList cells;
  std::vector<double> columns;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (i > 1) {
      cells.push_back(nullptr);
      columns.push_back(16);
    }
    cells.push_back(FormButtonAt(theme_, snapshot_, callbacks_, i, false));
    columns.push_back(-1);
  }
  return g::NewGridLayout(std::move(cells), std::move(columns), {-1});
}

void ServicePlayerTemperature::build() {
  tMonitor_->SetSplitterColor(theme_.White);
  tMonitor_->SetTextColors({theme_.Basic, theme_.Basic, theme_.Basic});
  tMonitor_->Create({0, 0});
  Framed page = InformationPage(theme_, snapshot_, callbacks_, tMonitor_, createRightActions());
  root_ = std::move(page.root);
  progressBar_ = std::move(page.bar);
}

void ServicePlayerTemperature::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  Free();
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

void ServicePlayerTemperature::Update(double dt, g::Point2D size) {
  if (root_) tMonitor_->Update(dt, size);
}

void ServicePlayerTemperature::UpdateProgress(double pct) {
  if (progressBar_) progressBar_->SetProgress(pct);
}

void ServicePlayerTemperature::Free() {
  if (!root_) return;
  root_->Free();  // frees the monitor too, which stops its polling
  root_.reset();
  progressBar_.reset();
}

// ---- image choice -------------------------------------------------------------------------

ServicePlayerTemperatureWithImage::ServicePlayerTemperatureWithImage(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

ServicePlayerTemperatureWithImage::~ServicePlayerTemperatureWithImage() { Free(); }

g::ElementPtr ServicePlayerTemperatureWithImage::buildSelector() {
  const auto& d = snapshot_.WidgetData;
  auto panel = g::NewGridLayout(
      {serviceText(WidgetString(d, "title"), theme_.Back, text::SubscrInputTextName()), nullptr, nullptr,  //
       nullptr, nullptr, nullptr,                                                                         //
       serviceText(std::to_string(shownChoice(d)), theme_.Dark, text::Header1Header2()), nullptr, nullptr,
       nullptr, nullptr, nullptr,  //
       FormButtonAt(theme_, snapshot_, callbacks_, 2, true), nullptr, FormButtonAt(theme_, snapshot_, callbacks_, 3, true)},
      {-1, 24, -1}, {20, 6, 47, 16, 48});
  return g::NewGridLayout({panel}, {-1}, {-1});
}

void ServicePlayerTemperatureWithImage::build() {
  Framed page = InformationPage(theme_, snapshot_, callbacks_, buildSelector(),
                                FormButtonAt(theme_, snapshot_, callbacks_, 1, false));
  root_ = std::move(page.root);
  progressBar_ = std::move(page.bar);
}

void ServicePlayerTemperatureWithImage::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  Free();
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

void ServicePlayerTemperatureWithImage::UpdateProgress(double pct) {
  if (progressBar_) progressBar_->SetProgress(pct);
}

void ServicePlayerTemperatureWithImage::Free() {
  if (!root_) return;
  root_->Free();
  root_.reset();
  progressBar_.reset();
}

// ---- factory entries ----------------------------------------------------------------------

WindowPtr NewServicePlayerTemperature(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerTemperature>(std::move(snapshot), std::move(callbacks));
}

WindowPtr NewServicePlayerTemperatureWithImage(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerTemperatureWithImage>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

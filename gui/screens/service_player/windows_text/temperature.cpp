/*
 * Builds two pages on one shared frame, with button 0 at the bottom left, a progress bar, and a
 * right side that differs: a live temperature monitor or a numbered choice. Each page keeps its
 * own copy of theme, callbacks and snapshot, and build() turns these into a fresh tree and bar.
 * SetSnapshot stores the new form, frees the old tree and builds again, while UpdateProgress
 * touches the bar alone. The monitor is the one element that outlives a tree, so it has to be
 * taken out of its slot before that tree is freed.
 */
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

namespace {

g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

// Form button i in the option or primary style, sending its own record.
g::ElementPtr FormButtonAt(const theme::Theme& theme, const Snapshot& s, const Callbacks& cb, std::size_t i,
                           bool option) {
  // The qualified name picks the shared helper; unqualified, this overload would hide it. With no
  // buttons, index 0 yields an empty separator, so the frame's cell stays filled.
  return service_player::FormButtonAt(theme, s.Buttons, i, option, SendButton(cb, s, i));
}

// The frame both pages share, with the description over two rows and button 0 at the
// bottom left.
InformationPage InformationFrame(const theme::Theme& theme, const Snapshot& s, const Callbacks& cb,
                                 g::ElementPtr right, g::ElementPtr bottomRight) {
  return BuildInformationPage(theme, s, s.ProgressPct, std::move(right), FormButtonAt(theme, s, cb, 0, true),
                              std::move(bottomRight), 2);
}

}  // namespace

// The upper limit applies only to a positive total, so the result never drops below 1. Selected 25
// with total 20 gives 20, 25 without a total stays 25, and -4 with total -1 gives 1.
std::int64_t shownChoice(const WidgetDataMap& data) {
  std::int64_t n = std::max<std::int64_t>(WidgetInt(data, "selected"), 1);
  const std::int64_t total = WidgetInt(data, "total");
  if (total > 0) n = std::min(n, total);
  return n;
}

// ---- temperature --------------------------------------------------------------------------

namespace temperature = widgets::temperature;

namespace {

// The monitor in the page's colours: the splitters in White, every text in Basic.
void Colour(temperature::TemperatureMonitor& monitor, const theme::Theme& theme) {
  monitor.SetSplitterColor(theme.White);
  monitor.SetTextColors({theme.Basic, theme.Basic, theme.Basic});
}

}  // namespace

// theme_ is read from the parameter before snapshot_ moves it away. Members initialise in
// declaration order, so theme_ must stay declared ahead of snapshot_.
ServicePlayerTemperature::ServicePlayerTemperature(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  // The monitor looks its modules up on its own poll task, so it is made here, once, and
  // moved into the tree of every new form.
  tMonitor_ = std::make_shared<temperature::TemperatureMonitor>();
  tMonitor_->Create({0, 0});
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

ServicePlayerTemperature::~ServicePlayerTemperature() { Free(); }

// Cells and columns grow in step, one column per cell, with an empty 16-wide cell before every
// button but the first. Four form buttons leave three here and give the columns -1, 16, -1, 16,
// -1.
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

// Recolours the monitor on each build, since it may still carry the previous form's theme. After
// Free() there is no monitor and the slot gets an empty separator.
void ServicePlayerTemperature::build() {
  if (tMonitor_) Colour(*tMonitor_, theme_);
  monitorSlot_ = g::NewGridLayout({tMonitor_ ? g::ElementPtr(tMonitor_) : Empty()}, {-1}, {-1});
  InformationPage page = InformationFrame(theme_, snapshot_, callbacks_, monitorSlot_, createRightActions());
  root_ = std::move(page.root);
  progressBar_ = std::move(page.bar);
}


void ServicePlayerTemperature::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  // The monitor goes over to the new tree and keeps polling: only the old tree is freed.
  if (monitorSlot_) monitorSlot_->Elements = {Empty()};
  // Free() would not do here: it also drops tMonitor_, and the page would go on without its
  // monitor.
  if (root_) root_->Free();
  root_.reset();
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

void ServicePlayerTemperature::Update(double dt, g::Point2D size) {
  if (!root_) return;
  if (tMonitor_) tMonitor_->Update(dt, size);
}

void ServicePlayerTemperature::UpdateProgress(double pct) {
  if (progressBar_) progressBar_->SetProgress(pct);
}

// The null root_ makes a second call harmless, so an explicit Free() may precede the destructor.
// The tree is freed while the monitor is still in its slot, which is how the call reaches it.
void ServicePlayerTemperature::Free() {
  if (!root_) return;
  root_->Free();  // frees the monitor too, which stops its polling
  root_.reset();
  monitorSlot_.reset();
  tMonitor_.reset();
  progressBar_.reset();
}

// ---- image choice -------------------------------------------------------------------------

ServicePlayerTemperatureWithImage::ServicePlayerTemperatureWithImage(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

ServicePlayerTemperatureWithImage::~ServicePlayerTemperatureWithImage() { Free(); }

// Fifteen cells fill three columns by five rows, row by row: the title is cell 0, the number cell
// 6, and buttons 2 and 3 are cells 12 and 14. The null cells are gaps and must be kept, or later
// cells shift.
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
  InformationPage page = InformationFrame(theme_, snapshot_, callbacks_, buildSelector(),
                                FormButtonAt(theme_, snapshot_, callbacks_, 1, false));
  root_ = std::move(page.root);
  progressBar_ = std::move(page.bar);
}

// Nothing here outlives a tree, so the whole page can go through Free() before the rebuild.
void ServicePlayerTemperatureWithImage::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  Free();
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

// The bar is gone after Free(), so progress arriving later is ignored.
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

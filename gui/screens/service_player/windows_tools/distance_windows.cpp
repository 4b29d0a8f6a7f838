/*
 * Builds two windows around a shared adjust panel and information page. The distance editor
 * rebuilds its whole tree for each snapshot and sends its form buttons to the callbacks. The
 * measurement window keeps one root grid and swaps a single page in it, either the measurement or
 * the instruction. Its click handlers only note the wanted page in pendingPage_, and Update()
 * makes the change, because replacing a page frees the very button that was clicked. Progress also
 * arrives outside snapshots, through UpdateProgress().
 */
#include "gui/screens/service_player/windows_tools/distance_windows.h"

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/widget_data.h"
#include "gui/screens/service_player/windows_tools/param_selector.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace text = widgets::text;
namespace buttons = widgets::buttons;

namespace {

using Press = std::function<void(const Button&)>;

g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

// The value above the left or the right action button, the two action buttons below.
g::ElementPtr AdjustPanel(std::int64_t slot, g::ElementPtr value, g::ElementPtr left, g::ElementPtr right) {
  // Slot 0 puts the value on the left; any other number, not only 1, puts it on the right.
  g::ElementPtr atLeft = slot == 0 ? value : Empty();
  g::ElementPtr atRight = slot == 0 ? Empty() : value;
  // The first row must match the height of ValueDisplay(), 16 + 4 + 47 = 67 px. Null cells leave
  // the gaps.
  return g::NewGridLayout({atLeft, nullptr, atRight,  //
                           nullptr, nullptr, nullptr,  //
                           left, nullptr, right,       //
                           nullptr, nullptr, nullptr},
                          {-1, 24, -1}, {67, -1, 48, 18});
}

// A caption over the value, in the 16 / 4 / 47 px column of the adjust panel.
g::ElementPtr ValueDisplay(const theme::Theme& theme, const std::string& caption, g::ElementPtr value) {
  return g::NewGridLayout({serviceText(caption, theme.Back, text::SubscrInputTextName()), nullptr, std::move(value)},
                          {-1}, {16, 4, 47});
}

// The information page around the adjust panel: the description on one row, buttons 0
// and 1 at the bottom.
InformationPage FramedPage(const theme::Theme& theme, const Snapshot& s, double pct, g::ElementPtr panel,
                           const Callbacks& cb) {
  return BuildInformationPage(theme, s, pct, std::move(panel), FormButtonAt(theme, s.Buttons, 0, true, SendButton(cb, s, 0)),
                              FormButtonAt(theme, s.Buttons, 1, false, SendButton(cb, s, 1)), 1);
}

}  // namespace

// ---- distance editor ----------------------------------------------------------------------

ServicePlayerDistanceEditor::ServicePlayerDistanceEditor(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme), callbacks_(std::move(callbacks)), snapshot_(std::move(snapshot)) {
  build();
}

ServicePlayerDistanceEditor::~ServicePlayerDistanceEditor() { Free(); }

void ServicePlayerDistanceEditor::build() {
  const DistanceWidget w = ParseDistanceWidget(snapshot_.WidgetData);
  const std::string caption = w.Title.empty() ? kDistanceDefaultTitle : w.Title;
  // Two decimals are always shown, so 1.5 reads "1.50".
  auto value = serviceText(common::Sprintf("%.2f", w.CurrentAdjust), theme_.Dark, text::Header1Header2());
  auto panel = AdjustPanel(w.Slot, ValueDisplay(theme_, caption, value),
                           FormButtonAt(theme_, snapshot_.Buttons, 2, true, SendButton(callbacks_, snapshot_, 2)),
                           FormButtonAt(theme_, snapshot_.Buttons, 3, true, SendButton(callbacks_, snapshot_, 3)));
  InformationPage page = FramedPage(theme_, snapshot_, snapshot_.ProgressPct, panel, callbacks_);
  root_ = std::move(page.root);
  progressBar_ = std::move(page.bar);
}

void ServicePlayerDistanceEditor::SetSnapshot(Snapshot snapshot) {
  // The theme has to be read before the next line moves the snapshot away.
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  // build() simply overwrites root_, so the old tree must get its Free() call first.
  Free();
  build();
  progressBar_->SetProgress(snapshot_.ProgressPct);
}

void ServicePlayerDistanceEditor::UpdateProgress(double pct) {
  // The bar is gone after Free(), and progress that arrives then is ignored.
  if (progressBar_) progressBar_->SetProgress(pct);
}

void ServicePlayerDistanceEditor::Free() {
  // The destructor calls this again after an explicit Free(); the empty root_ ends that second
  // call.
  if (!root_) return;
  root_->Free();
  root_.reset();
  progressBar_.reset();
}

// ---- measurement --------------------------------------------------------------------------

ServicePlayerMeasurement::ServicePlayerMeasurement(Snapshot snapshot, Callbacks callbacks)
    : theme_(snapshot.ScreenTheme),
      callbacks_(std::move(callbacks)),
      snapshot_(std::move(snapshot)),
      progressPct_(snapshot_.ProgressPct) {
  // The root must exist before the first page is set, since replacePage() discards a page when
  // there is no root. It stays the same object across page changes and snapshots, until Free().
  root_ = g::NewGridLayout({}, {-1}, {-1});
  replacePage(buildMeasurementPage());
}

ServicePlayerMeasurement::~ServicePlayerMeasurement() { Free(); }

void ServicePlayerMeasurement::requestValue() {
  const std::string id = WidgetString(snapshot_.WidgetData, "field_id");
  // Without a field id there is nothing to ask for, and the button does nothing.
  if (!callbacks_.OnRequestParamInput || id.empty()) return;
  ParamField field;
  field.id = id;
  field.title = WidgetString(snapshot_.WidgetData, "title");
  // The request starts from the value of the last snapshot. Nothing on the page changes here; the
  // number shown follows the next snapshot.
  field.value = WidgetFloat64(snapshot_.WidgetData, "current_adjust");
  field.unit = WidgetString(snapshot_.WidgetData, "unit");
  callbacks_.OnRequestParamInput(ParamInputRequest{field});
}

g::ElementPtr ServicePlayerMeasurement::buildMeasurementPage() {
  const DistanceWidget w = ParseDistanceWidget(snapshot_.WidgetData);
  const std::string caption = w.Title.empty() ? kMeasurementDefaultTitle : w.Title;
  auto number = text::NewText(formatParamValue(ParamValue{w.CurrentAdjust}), text::Header1Header2(), theme_.Dark,
                              g::AlignLeft, g::AlignBottom, g::TextFitWrap);
  auto unit = text::NewText(WidgetString(snapshot_.WidgetData, "unit"), text::ButtonText(), theme_.Back, g::AlignLeft,
                            g::AlignBottom, g::TextFitEllipsis);
  // The number has a fixed 110 px and the unit the rest; both are aligned to the bottom, so the
  // large digits and the smaller unit stand on one line.
  auto value = g::NewGridLayout({number, unit}, {110, -1}, {-1});
  // Unlike in the distance editor, buttons 2 and 3 are handled by the window: 2 asks for a value
  // and 3 opens the instruction. Only buttons 0 and 1 go out as presses.
  auto panel = AdjustPanel(w.Slot, ValueDisplay(theme_, caption, value),
                           FormButtonAt(theme_, snapshot_.Buttons, 2, true, [this] { requestValue(); }),
                           FormButtonAt(theme_, snapshot_.Buttons, 3, true, [this] { pendingPage_ = kInstructionPage; }));
  // Takes progressPct_ and not the snapshot's figure: if the snapshot said 10 and an update has
  // since brought 40, a page rebuilt on the way back from the instruction shows 40.
  InformationPage page = FramedPage(theme_, snapshot_, progressPct_, panel, callbacks_);
  progressBar_ = std::move(page.bar);
  return page.root;
}

g::ElementPtr ServicePlayerMeasurement::buildInstructionPage() {
  // Stays empty when "instruction" is missing or not an object; the page is still built, with its
  // back button.
  WidgetDataMap instruction;
  if (const common::Json* v = WidgetValue(snapshot_.WidgetData, "instruction"); v && v->is_object()) {
    instruction = WidgetDataMap(*v);
  }
  auto back = buttons::CreatePrimaryIconButton(artwork::IconBytes(artwork::Icon::Back), 10, theme_,
                                               [this](g::Button&) { pendingPage_ = kMeasurementPage; });
  g::ElementList items = {serviceText(WidgetString(instruction, "description"), theme_.Dark, text::ButtonText())};
  // The picture is looked up in the form's own data, not inside "instruction", and is left out
  // when there is none.
  if (auto picture = parseWidgetImage(snapshot_.WidgetData)) {
    picture->SetSize({0, 410});
    items.push_back(picture);
  }
  auto scroll = std::make_shared<g::ScrollElement>();
  scroll->Spacing = 24;
  scroll->ScrollDeceleration = 2000;
  scroll->SetElements(std::move(items));
  auto margin = g::NewMarginLayout({scroll}, {0, 40, 24, 40});
  // This page has no progress bar, and the old one belongs to the page about to be freed. Until
  // the measurement page returns, UpdateProgress() only stores the number.
  progressBar_.reset();
  return widgets::windows::CreateWhiteWithAntiscroll(WidgetString(instruction, "title"),
                                                     WidgetString(instruction, "subtitle"), theme_, {back}, {margin});
}

// Takes over the page and frees the one before it, so a new page must not reuse elements of the
// old. It must not be called from a click handler of the current page.
void ServicePlayerMeasurement::replacePage(g::ElementPtr page) {
  if (!root_) {
    // After Free() there is no root to hold the page, so it is released at once.
    if (page) page->Free();
    return;
  }
  if (page_) page_->Free();
  page_ = std::move(page);
  root_->Elements = {page_};
  // Elements was assigned directly, so the new layout has to be requested by hand.
  root_->RequestLayoutUpdate();
}

void ServicePlayerMeasurement::SetSnapshot(Snapshot snapshot) {
  theme_ = snapshot.ScreenTheme;
  snapshot_ = std::move(snapshot);
  progressPct_ = snapshot_.ProgressPct;
  // A new snapshot always leads back to the measurement page, even from an open instruction, and
  // drops a page change chosen on the old page.
  pendingPage_ = kNoPage;
  replacePage(buildMeasurementPage());
}

void ServicePlayerMeasurement::Update(double, g::Point2D) {
  const int pending = pendingPage_;
  if (pending == kNoPage) return;
  // Cleared first so that each request is carried out once. If several clicks came before this
  // call, the last one counts.
  pendingPage_ = kNoPage;
  replacePage(pending == kInstructionPage ? buildInstructionPage() : buildMeasurementPage());
}

void ServicePlayerMeasurement::UpdateProgress(double pct) {
  // Kept even when no bar is shown, for the next time buildMeasurementPage() runs.
  progressPct_ = pct;
  if (progressBar_) progressBar_->SetProgress(pct);
}

void ServicePlayerMeasurement::Free() {
  if (!root_) return;
  // page_ is the element held here, so this loop frees it; below, the pointer is only dropped,
  // which avoids a second Free() on the same page.
  for (const auto& e : root_->Elements) {
    if (e) e->Free();
  }
  root_->Elements.clear();
  root_.reset();
  page_.reset();
  progressBar_.reset();
}

WindowPtr NewServicePlayerDistanceEditor(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerDistanceEditor>(std::move(snapshot), std::move(callbacks));
}

WindowPtr NewServicePlayerMeasurement(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerMeasurement>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

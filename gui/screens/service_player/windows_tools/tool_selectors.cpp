/*
 * Connects two selector widgets, one for profiles and one for nozzle diameters, to the stream of
 * form snapshots. Each window makes its widget at construction but shows an empty grid cell until
 * the first Update, when the widget moves in and takes the whole stored snapshot. Snapshots
 * arriving before that are just stored, the newest replacing the last; later ones pass on only
 * their differences. Free empties the cell for good.
 */
#include "gui/screens/service_player/windows_tools/tool_selectors.h"

#include "gui/glimra/separator.h"
#include "gui/screens/service_player/core/widget_data.h"

namespace varnod::gui::screens::service_player {

namespace g = glimra;
namespace ps = widgets::profiles_selector;
namespace ns = widgets::nozzles_selector;

namespace {

// What a new form changes on a selector widget: only the parts that differ from the
// form shown so far, so that a form repeated by the stream leaves the widget (its
// picker, its scroll position, its pending loads) alone.
template <typename Widget>
void UpdateChanged(Widget& widget, const Snapshot& shown, const Snapshot& next) {
  if (shown.ScreenTheme != next.ScreenTheme) widget.SetTheme(next.ScreenTheme);
  if (shown.Title != next.Title) widget.SetTitle(next.Title);
  if (shown.Description != next.Description) widget.SetDescription(next.Description);
  if (shown.Buttons != next.Buttons) widget.SetButtons(next.Buttons);
  // The parsed lists are compared, not the raw widget data, so a change to another key such as
  // "speed" does not reset the tools.
  const std::vector<int> tools = ParseTools(next.WidgetData);
  if (ParseTools(shown.WidgetData) != tools) widget.SetTools(tools);
}

template <typename Widget>
void ApplyAll(Widget& widget, const Snapshot& s) {
  widget.SetTheme(s.ScreenTheme);
  widget.SetTitle(s.Title);
  widget.SetDescription(s.Description);
  widget.SetButtons(s.Buttons);
  widget.SetTools(ParseTools(s.WidgetData));
}

g::ElementPtr Empty() { return g::NewSeparator({}, {}); }

}  // namespace

template <typename Widget>
ArrivingWidget<Widget>::ArrivingWidget(std::function<std::shared_ptr<Widget>()> make)
    : place_(g::NewGridLayout({Empty()}, {-1}, {-1})), made_(make()) {}

template <typename Widget>
bool ArrivingWidget<Widget>::Arrive() {
  if (widget_ || !made_) return false;
  widget_ = std::move(made_);
  // The widget goes inside the grid instead of replacing it, so a root that a caller already took
  // from Place stays the right one.
  place_->Elements = {widget_->Root()};
  place_->RequestLayoutUpdate();
  return true;
}

template <typename Widget>
void ArrivingWidget<Widget>::Free() {
  // Before arrival only made_ is set, after it only widget_, so one of the two is freed here. A
  // second call finds both null, which lets the window destructors call Free again after an
  // explicit one.
  if (made_) made_->Free();
  made_.reset();
  if (!widget_) return;
  widget_->Free();
  widget_.reset();
  place_->Elements = {Empty()};
  place_->RequestLayoutUpdate();
}

// The member templates are defined in this source file, so a further widget type needs its own
// instantiation here or its users fail to link.
template class ArrivingWidget<ps::ServicePlayerProfilesSelector>;
template class ArrivingWidget<ns::NozzlesSelector>;

bool ParseShowSpeed(const WidgetDataMap& data) {
  // A missing key gives false, and so does a number: with 1, is_boolean fails and get is not
  // reached.
  const common::Json* v = WidgetValue(data, "speed");
  return v && v->is_boolean() && v->get<bool>();
}

// ---- material and speed profiles ----------------------------------------------------------

ServicePlayerFilamentSelector::ServicePlayerFilamentSelector(Snapshot snapshot, Callbacks callbacks)
    : snapshot_(std::move(snapshot)),
      callbacks_(std::move(callbacks)),
      // The widget's callbacks are the window's from its arrival on (applySnapshot).
      selector_([theme = snapshot_.ScreenTheme, speed = ParseShowSpeed(snapshot_.WidgetData)] {
        // The speed choice is fixed by the first snapshot; UpdateChanged does not pass on a later
        // change. The captures read snapshot_, which is declared before selector_ and so already
        // filled, because the parameter has been moved from by then.
        return std::make_shared<ps::ServicePlayerProfilesSelector>(theme, ps::Callbacks{}, speed, true, "");
      }) {}

ServicePlayerFilamentSelector::~ServicePlayerFilamentSelector() { Free(); }

ps::Callbacks ServicePlayerFilamentSelector::widgetCallbacks() {
  ps::Callbacks cb;
  cb.OnButtonPress = callbacks_.OnButtonPress;
  // The player's editor as it is when the widget asks, not when the widget was made.
  cb.OnRequestIntInput = [this](const ps::IntInputRequest& r) {
    if (!callbacks_.OnRequestIntInput) return;
    IntInputRequest req;
    req.Title = r.Title;
    req.Unit = r.Unit;
    req.StartValue = r.StartValue;
    req.LowerBound = r.LowerBound;
    req.UpperBound = r.UpperBound;
    req.Step = r.Step;
    // The lambda holds its own copy of the handler, so the answer may come after r is gone.
    if (r.OnFinish) req.OnFinish = [done = r.OnFinish](std::int32_t v) { done(static_cast<int>(v)); };
    callbacks_.OnRequestIntInput(req);
  };
  return cb;
}

void ServicePlayerFilamentSelector::applySnapshot() {
  selector_.Get()->SetCallbacks(widgetCallbacks());
  ApplyAll(*selector_.Get(), snapshot_);
}

void ServicePlayerFilamentSelector::SetSnapshot(Snapshot snapshot) {
  // The comparison has to precede the move below, which replaces the old form and empties the new
  // one.
  if (selector_.Get()) UpdateChanged(*selector_.Get(), snapshot_, snapshot);
  snapshot_ = std::move(snapshot);
}

g::ElementPtr ServicePlayerFilamentSelector::Root() { return selector_.Place(); }

void ServicePlayerFilamentSelector::Update(double dt, g::Point2D size) {
  // The stored form is applied before the widget's own Update, so its first update already works
  // with the newest form.
  if (selector_.Arrive()) applySnapshot();
  if (selector_.Get()) selector_.Get()->Update(dt, size);
}

void ServicePlayerFilamentSelector::Free() { selector_.Free(); }

// ---- nozzle diameters ---------------------------------------------------------------------

ServicePlayerNozzleSelector::ServicePlayerNozzleSelector(Snapshot snapshot, Callbacks callbacks)
    : snapshot_(std::move(snapshot)),
      callbacks_(std::move(callbacks)),
      selector_([theme = snapshot_.ScreenTheme] {
        return std::make_shared<ns::NozzlesSelector>(theme, ns::Callbacks{});
      }) {}

ServicePlayerNozzleSelector::~ServicePlayerNozzleSelector() { Free(); }

// Only the press handler is copied, so unlike the profiles window this one hands its widget no
// pointer to itself.
ns::Callbacks ServicePlayerNozzleSelector::widgetCallbacks() { return ns::Callbacks{callbacks_.OnButtonPress}; }

void ServicePlayerNozzleSelector::applySnapshot() {
  selector_.Get()->SetCallbacks(widgetCallbacks());
  ApplyAll(*selector_.Get(), snapshot_);
}

void ServicePlayerNozzleSelector::SetSnapshot(Snapshot snapshot) {
  // If just one button's disabled flag differs, SetButtons is the only setter called.
  if (selector_.Get()) UpdateChanged(*selector_.Get(), snapshot_, snapshot);
  snapshot_ = std::move(snapshot);
}

g::ElementPtr ServicePlayerNozzleSelector::Root() { return selector_.Place(); }

void ServicePlayerNozzleSelector::Update(double dt, g::Point2D size) {
  if (selector_.Arrive()) applySnapshot();
  if (selector_.Get()) selector_.Get()->Update(dt, size);
}

void ServicePlayerNozzleSelector::Free() { selector_.Free(); }

WindowPtr NewServicePlayerFilamentSelector(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerFilamentSelector>(std::move(snapshot), std::move(callbacks));
}

WindowPtr NewServicePlayerNozzleSelector(Snapshot snapshot, Callbacks callbacks) {
  return std::make_unique<ServicePlayerNozzleSelector>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

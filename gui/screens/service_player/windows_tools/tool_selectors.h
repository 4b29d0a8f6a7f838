// The per-tool choice pages of a procedure: material (and, on request, speed) profiles of
// each tool taking part (layout type 3) and the nozzle diameter of each tool (layout
// type 5). Each window binds one selector widget for its whole life to the form stream:
// the widget loads and stores the choices through the server modules itself; the window
// hands it the form's theme, texts, buttons and tools and passes its presses back. A new
// form touches only what changed, so the widget keeps its mode, chosen tool and loaded
// lists across forms. Render thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/glimra/element.h"
#include "gui/glimra/layout.h"
#include "gui/screens/service_player/core/window.h"
#include "gui/widgets/nozzles_selector/nozzles_selector.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"

namespace varnod::gui::screens::service_player {

// "speed" holds a boolean true (a text "true" does not count).
bool ParseShowSpeed(const WidgetDataMap& data);

// A selector widget and its place in the window: the widget is made with the window (it
// looks its modules up on its own tasks) and takes the place at the window's first Update,
// where the forms that came before it are applied. The place stays the window's root.
template <typename Widget>
class ArrivingWidget {
 public:
  explicit ArrivingWidget(std::function<std::shared_ptr<Widget>()> make);
  // Render thread: true once, when the widget has just taken the place.
  bool Arrive();
  Widget* Get() const { return widget_.get(); }
  const std::shared_ptr<glimra::GridLayout>& Place() const { return place_; }
  // The widget ends (also one still on its way, as it arrives); the place stays empty.
  void Free();

 private:
  std::shared_ptr<glimra::GridLayout> place_;
  std::shared_ptr<Widget> made_;  // until it takes the place
  std::shared_ptr<Widget> widget_;
};

class ServicePlayerFilamentSelector : public Window {
 public:
  ServicePlayerFilamentSelector(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerFilamentSelector() override;

  void Free() override;
  glimra::ElementPtr Root() override;
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double dt, glimra::Point2D size) override;
  void UpdateProgress(double) override {}

  // For tests: the widget once it has arrived, null before and after Free.
  widgets::profiles_selector::ServicePlayerProfilesSelector* Selector() const { return selector_.Get(); }

 private:
  widgets::profiles_selector::Callbacks widgetCallbacks();
  void applySnapshot();

  Snapshot snapshot_;
  Callbacks callbacks_;
  ArrivingWidget<widgets::profiles_selector::ServicePlayerProfilesSelector> selector_;
};

class ServicePlayerNozzleSelector : public Window {
 public:
  ServicePlayerNozzleSelector(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerNozzleSelector() override;

  void Free() override;
  glimra::ElementPtr Root() override;
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double dt, glimra::Point2D size) override;
  void UpdateProgress(double) override {}

  widgets::nozzles_selector::NozzlesSelector* Selector() const { return selector_.Get(); }

 private:
  widgets::nozzles_selector::Callbacks widgetCallbacks();
  void applySnapshot();

  Snapshot snapshot_;
  Callbacks callbacks_;
  ArrivingWidget<widgets::nozzles_selector::NozzlesSelector> selector_;
};

WindowPtr NewServicePlayerFilamentSelector(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerNozzleSelector(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

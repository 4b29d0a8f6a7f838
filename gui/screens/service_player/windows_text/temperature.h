// The two information pages of a running procedure:
//
// - the temperature page (layout type 0): title, progress bar, subtitle and description
//   (or the picture of "image") beside the live heater grid, button 0 at the bottom left
//   and buttons 1 and up side by side at the bottom right;
// - the image page (layout type 8): the same frame with a numbered choice instead of the
//   heaters ("title" over the number "selected", kept to 1.."total"), stepped by buttons
//   2 and 3, with button 1 at the bottom right. It shows no temperatures.
//
// Both rebuild their tree for every snapshot. The temperature page keeps one monitor for
// its whole life and moves it from tree to tree. The monitor looks its modules up when
// it is set up, so it is made on a task of its own and put into its place when it is
// ready (an empty place until then): neither a new page nor a new form waits for the
// server on the render thread. Render thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "gui/glimra/element.h"
#include "gui/screens/service_player/core/elements.h"
#include "gui/screens/service_player/core/window.h"
#include "gui/widgets/temperature/temperature.h"

namespace varnod::gui::screens::service_player {

// The number the image page shows: "selected" raised to 1 and, when "total" is above 0,
// lowered to "total".
std::int64_t shownChoice(const WidgetDataMap& data);

class ServicePlayerTemperature : public Window {
 public:
  ServicePlayerTemperature(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerTemperature() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double dt, glimra::Point2D size) override;
  void UpdateProgress(double pct) override;

  // The monitor, in the tree of the form shown.
  const std::shared_ptr<widgets::temperature::TemperatureMonitor>& Monitor() const { return tMonitor_; }
  const HorizontalProgressBar* ProgressBar() const { return progressBar_.get(); }

 private:
  void build();
  glimra::ElementPtr createRightActions();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
  std::shared_ptr<widgets::temperature::TemperatureMonitor> tMonitor_;
  std::shared_ptr<glimra::GridLayout> monitorSlot_;  // the monitor's place in the current tree
  std::unique_ptr<HorizontalProgressBar> progressBar_;
};

class ServicePlayerTemperatureWithImage : public Window {
 public:
  ServicePlayerTemperatureWithImage(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerTemperatureWithImage() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double pct) override;

  const HorizontalProgressBar* ProgressBar() const { return progressBar_.get(); }

 private:
  void build();
  glimra::ElementPtr buildSelector();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
  std::unique_ptr<HorizontalProgressBar> progressBar_;
};

WindowPtr NewServicePlayerTemperature(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerTemperatureWithImage(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

// Two thin screens around selectors of the widget library: screen 14 chooses each tool's
// speed profile, screen 28 each tool's nozzle diameter. The selectors read and store the
// choices themselves; the screens give them their texts, buttons and tools.
#pragma once

#include <memory>
#include <vector>

#include "gui/screens/screen.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/nozzles_selector/nozzles_selector.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"
#include "gui/widgets/tasks/tasks.h"

namespace varnod::gui::screens {

// The ids of the printer's tools in list order; 0 and 1 when the list cannot be read or
// is empty.
// The printer's tool ids (tools 0 and 1 when they cannot be read). Tasks only.
std::vector<int> availableTools();
// Reads availableTools on a task, for the screen's Update to take.
widgets::tasks::Queue<std::vector<int>> availableToolsOnTask();

// The whole-number keypad that a profile selector asks for, with the range shown; the
// accepted value goes to the request's finish action.
std::unique_ptr<widgets::input::InputInt> IntInputFor(const widgets::profiles_selector::IntInputRequest& request);

class SpeedProfileSelect : public Screen, public ScreenWithExit {
 public:
  explicit SpeedProfileSelect(ScreenManager& sm) : SM(sm) {}
  ~SpeedProfileSelect() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  void requestIntInput(const widgets::profiles_selector::IntInputRequest& request);
  widgets::profiles_selector::ServicePlayerProfilesSelector* Selector() const { return selector_.get(); }
  widgets::input::InputInt* Input() const { return input_.get(); }

 private:
  void freeSelector();

  ScreenManager& SM;
  std::unique_ptr<widgets::profiles_selector::ServicePlayerProfilesSelector> selector_;
  widgets::tasks::Queue<std::vector<int>> tools_;
  Theme theme_;
  std::unique_ptr<widgets::input::InputInt> input_;
};

class NozzleSelectionScreen : public Screen, public ScreenWithExit {
 public:
  explicit NozzleSelectionScreen(ScreenManager& sm) : SM(sm) {}
  ~NozzleSelectionScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  widgets::nozzles_selector::NozzlesSelector* Selector() const { return selector_.get(); }

 private:
  void freeSelector();

  ScreenManager& SM;
  std::unique_ptr<widgets::nozzles_selector::NozzlesSelector> selector_;
  widgets::tasks::Queue<std::vector<int>> tools_;
};

}  // namespace varnod::gui::screens

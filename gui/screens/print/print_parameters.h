// Screen 38, "Параметры печати": the live parameters the playback offers for the running
// job, one settings row each; a tap opens a numeric keypad within the parameter's limits
// and the new value goes to the playback. Re-read every 2 s while shown.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/gcode_player/models/models.h"

namespace varnod::gui::screens {

struct printParametersUpdate {
  std::vector<modules::gcode_player::playback::PrintParameter> params;
  bool isPaused = false;
  bool operator==(const printParametersUpdate&) const = default;
};

class PrintParametersScreen : public Screen, public ScreenWithExit {
 public:
  explicit PrintParametersScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll_; }
  const std::shared_ptr<glimra::Text>& Hint() const { return hintEl_; }
  widgets::input::InputInt* Editor() const { return input_.get(); }
  // The parameter lists taken from the tasks so far (shown or found unchanged).
  std::size_t TakenUpdates() const { return takenUpdates_; }

 private:
  void showParameters(const printParametersUpdate& update);
  void startFetch();

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  double scrollProgress_ = 0;
  std::shared_ptr<glimra::Text> hintEl_;
  std::unique_ptr<widgets::input::InputInt> input_;
  std::shared_ptr<common::Channel<printParametersUpdate>> updates_;
  std::optional<printParametersUpdate> shown_;
  std::optional<Ticker> refreshTicker_;
  // The playback module, found by the entry's first task.
  std::shared_ptr<widgets::tasks::KeptPort> playerPort_ =
      std::make_shared<widgets::tasks::KeptPort>(modules::gcode_player::kModuleName);
  std::size_t takenUpdates_ = 0;
  // Whether a read of the parameters is under way.
  std::shared_ptr<std::atomic<bool>> fetching_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varnod::gui::screens

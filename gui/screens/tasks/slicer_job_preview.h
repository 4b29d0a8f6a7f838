// Screen 15, the last step before a job of the maker's slicer prints: the profile selector
// shows each nozzle's material and speed profile and the job's estimate; its start button
// runs the checks against the printer's state (heater block limits, hot swap, soluble
// support, filament presence, a cooler material left in the idle nozzle), each of which
// may stop the start with a dialogue, and then starts the print.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "gui/screens/screen.h"
#include "gui/screens/tasks/task_preview.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"

namespace varnod::gui::screens {

// The tools that a slicer job may print with, of the available ones in their order: both
// with hot swap on, else the job's nozzle (mirrored when tool 0 is inverted) or both for a
// two-nozzle job. Without slicer data or a settings dump all available tools.
std::vector<int> availableToolsForPrint(const std::vector<int>& available,
                                        const std::optional<modules::metadata_analyzer::MeridanMetadata>& meridan,
                                        const std::optional<storage::Dump>& dump);

// The nozzle the job does not use, when it holds a material whose chamber temperature is
// more than 25 °C below the used one's and still reports filament: (tool, true).
std::pair<int, bool> unusedLowChamberTemperatureTool(const modules::metadata_analyzer::MeridanMetadata& meridan,
                                                     const storage::Dump& dump, std::array<int, 2> chamber_temps,
                                                     std::array<bool, 2> has_profile, const hwdata::Printer& printer,
                                                     const std::optional<common::Json>& motion_state, bool th0_inverted);

// Only the bool true counts as on.
bool DumpFlag(const storage::Dump& dump, const std::string& key);

class MrdqPreviewScreen : public Screen, public ScreenWithExit {
 public:
  explicit MrdqPreviewScreen(ScreenManager& sm) : SM(sm) {}
  ~MrdqPreviewScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  void requestIntInput(const widgets::profiles_selector::IntInputRequest& request);
  // The selector's button press: "home" goes back to the job list, any other starts.
  void onButton(const widgets::profiles_selector::FormButton& button);
  widgets::profiles_selector::ServicePlayerProfilesSelector* Selector() const { return selector_.get(); }
  bool Starting() const { return starting_->load(); }
  // The selector's description: the choice to make, or, once the check of the job's lines
  // found some the printer refuses, how many will not run.
  const std::string& Description() const { return description_; }

 private:
  void freeSelector();

  ScreenManager& SM;
  std::unique_ptr<widgets::profiles_selector::ServicePlayerProfilesSelector> selector_;
  widgets::tasks::Queue<std::vector<int>> tools_;  // the tools for the job, read on a task
  Theme theme_;
  std::unique_ptr<widgets::input::InputInt> input_;
  MrdqPreviewRequest request_;
  std::string description_;
  // One start sequence a visit at a time: further taps while one runs are ignored.
  std::shared_ptr<std::atomic<bool>> starting_ = std::make_shared<std::atomic<bool>>(false);
  widgets::tasks::Stop stop_;  // the running sequence's, fired when the screen is left
  // The check of the job's lines, one a visit: its count, and its stop when the screen is left.
  widgets::tasks::Queue<JobLineFate> refused_;
  widgets::tasks::Stop refusedStop_;
};

}  // namespace varnod::gui::screens

// Idle temperature manager: on printers with several nozzles, lowers a heated nozzle that
// a slicer job is not printing with to its material's idle temperature, and brings it
// back to print temperature just in time for its next use, or switches it off when the
// job never selects it again.
//
// After every tool change it asks the print-time calculator how long the job runs until
// each other heated tool is selected again (a till-hit replay from the job's present
// state) and compares the answer with the nozzle's heat-up estimate. Temperature
// changes are applied by the playback task at the end of job commands; the
// calculations run in tasks of their own, which are cancelled and joined when the job
// stops, so none outlives the job's library.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/time_calculator/models/models.h"

namespace varnod::modules::gcode_player::playback {

// Seconds to heat a nozzle from `idle` back to `print` °C, plus 5 s of margin.
double HeatupEstimate(double print, double idle);

// The till-hit calculation as the manager uses it; each member left empty takes the
// "time-calculator" module.
struct IdleTimeCalculator {
  std::function<common::Result<std::string>(const std::string& command, const std::string& reading,
                                            const std::vector<std::string>& before_start)>
      Start;
  std::function<std::pair<time_calculator::TimeCalculationSessionData, bool>(
      const std::string& id, const common::Signal* stop,
      const std::function<void(const time_calculator::TimeCalculationSessionData&)>& update)>
      Wait;
  std::function<common::Status(const std::string& id)> Cancel;
};

struct IdleTempOptions {
  IdleTimeCalculator calculator;
  // The wall clock of the calculations and the throttled log; the process's when null.
  common::Clock* clock = nullptr;
};

class IdleTempManager final : public PlaybackModifier {
 public:
  explicit IdleTempManager(IdleTempOptions options = {});
  ~IdleTempManager() override;
  IdleTempManager(const IdleTempManager&) = delete;
  IdleTempManager& operator=(const IdleTempManager&) = delete;

  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // The hooks, as the job's library calls them.
  common::Status AfterToolchange(const gcode_handling::mrdq::MrdqToolchangeCtx& ctx);
  common::Status Process(gcode_handling::ActionsLib* lib);
  common::Status M532OnEnd(gcode_handling::mrdq::MrdqActionsLib* lib);

  // The lines that put a replay into the job's present state.
  static std::vector<std::string> BuildIdlePrecalcLines(gcode_handling::mrdq::MrdqActionsLib& lib);
  // The select command the replay looks for.
  static std::string IdleLookupCommand(gcode_handling::mrdq::MrdqActionsLib& lib, int tool);

  // For tests: whether calculations are running, and the tools kept idle.
  bool Calculating();
  std::set<int> IdleTools();
  // Waits until no calculation runs (their tasks have decided).
  void JoinCalculations();

 private:
  struct Calculation {
    std::shared_ptr<common::Signal> cancel = std::make_shared<common::Signal>();
  };
  using CalcPtr = std::shared_ptr<Calculation>;
  using Heaters = std::map<std::string, gcode_handling::services::HeaterData>;

  void markActive(int tool);
  bool toolNeedsIdle(gcode_handling::mrdq::MrdqActionsLib& lib, int tool);
  void startIdleCalculation(int tool, gcode_handling::mrdq::MrdqActionsLib& lib);
  void runIdleCalculation(int tool, CalcPtr calc, gcode_handling::mrdq::MrdqActionsLib* lib,
                          std::vector<std::string> lines);
  bool idleOnEstimate(int tool, const CalcPtr& calc);
  void warmToolNow(int tool, const CalcPtr& calc);
  void applyCalculation(int tool, const CalcPtr& calc, std::optional<common::Clock::WallTime> heatup);
  void finishCalculation(int tool, const CalcPtr& calc);

  bool protectActiveToolLocked(const Heaters& heaters, bool strict);
  // Both keep `heaters` up to date with what they sent, so that the rest of a command
  // end, which reads the states once, does not act on a target it has just replaced.
  common::Status setIdleTemperatureLocked(int tool, Heaters& heaters);
  common::Status setPrintTemperatureLocked(int tool, Heaters& heaters);
  void assertIdleToolsLocked(Heaters& heaters);
  void logThrottledLocked(const std::string& line);
  void refreshPendingWorkLocked();
  int activeLocked();
  std::string toolSection(int tool) const;
  common::Result<gcode_handling::mrdq::MaterialProfilesClient::Shared> toolProfile(int tool) const;
  int printTemperature(const gcode_handling::mrdq::MaterialProfile& profile) const;
  common::Result<Heaters> readHeaters() const;
  common::Clock& clock() const { return options_.clock != nullptr ? *options_.clock : common::SystemClock(); }
  void cancelAllLocked(bool remember);
  void joinWorkers();

  IdleTempOptions options_;
  std::vector<std::function<bool()>> unhook_;

  std::mutex m_;
  std::set<int> pendingIdles_;
  std::map<int, common::Clock::WallTime> pendingHeatups_;
  std::set<int> pendingDisables_;
  std::set<int> idleTools_;
  std::map<int, CalcPtr> calculations_;
  std::set<int> restart_;
  std::atomic<bool> hasPendingWork_{false};
  common::Clock::WallTime lastLog_{};
  common::Clock::WallTime lastIdleAssert_{};
  int activeTool_ = -1;
  gcode_handling::mrdq::MrdqActionsLib* mrdqCtx_ = nullptr;
  std::uint64_t job_ = 0;  // the generation of its plain library

  // One task per calculation; those that ended are joined when the next one starts, so a
  // job with many tool changes does not pile them up.
  struct Worker {
    std::thread task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workersMu_;
  std::vector<Worker> workers_;
};

}  // namespace varnod::modules::gcode_player::playback

// The filament slip check of a running print.
//
// Every period (400 ms) the watch task compares what the active tool's encoder measured
// with what the extruder was told to feed, records one good or bad sample and sets the
// trigger when fewer than 4 of the last 5 are good or the filament was pulled back
// while pushed (a click). Before the job's next command the trigger starts the
// response: the nozzle is cleared at the tool's cleaner, twice at most with a cool-down
// by 50 °C between, and when both attempts fail the job pauses or, with hot swap on,
// goes on with another tool.
//
// Sampling waits for Z to be homed, skips the first layer unless the user asked for it,
// and is suspended around G92 and tool changes, whose jumps of the extruder position
// are no slip.
//
// Every measurement is traced as one line in "fss_trace.log" in the server's temporary
// folder (slip_trace.h: bounded, and collected by the support archive); the file is
// opened at every start without following links, and a file that cannot be opened only
// costs the trace.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "server/core/webengine/engine.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/helpers/slip_trace/slip_trace.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/modifier_support.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/slip_check.h"

namespace varnod::modules::gcode_player::playback::filament {

using gcode_player::FilamentSlipoutState;

// The clearing's outcome.
enum class ClearResult { kFailed = 0, kCleared = 1, kCancelled = 2 };

class FilamentSlipout final : public FilamentModifierBase {
 public:
  FilamentSlipout(hwdata::Printer printer, FilamentModifierServices services);
  ~FilamentSlipout() override;

  // Adds GET "/state" to the group.
  void WebserverHook(webengine::RouteGroup& group);
  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  FilamentSlipoutState GetState() const { return {history_.States()}; }

  // ---- the parts, reachable for their tests -------------------------------------------
  // One tick of the watch task.
  void processLoopTick();
  // The command-start hook.
  common::Status process(gcode_handling::ActionsLib* lib);
  // The response to a confirmed slip.
  common::Status handleRunout(gcode_handling::ActionsLib* lib);
  ClearResult tryToClear(gcode_handling::ActionsLib* lib);
  bool clearAttempt(gcode_handling::ActionsLib* lib, int tool, geometry::Point2D cleaner_point, double e0,
                    int attempt);
  // (cancelled, error)
  common::Result<bool> coolNozzleAndHeatBack(gcode_handling::ActionsLib* lib, int tool);
  common::Result<bool> waitNozzleTemperature(gcode_handling::ActionsLib* lib, const std::string& section, int target,
                                             bool cooling);
  common::Status discardEncoderSamples(int tool);
  void resetSamples() { history_.Reset(); }
  bool enabledForTool(int tool) const;
  bool Triggered() const { return fc_triggered_; }
  bool Handled() const { return fc_handled_; }
  // The sensor connection, made now when there is none.
  std::shared_ptr<FcHelper> Connect();

 private:
  // The measurement of the tool since the last one: (good, ok).
  std::pair<bool, bool> getFcStatusForTool(int tool);
  void mainLoop();
  void suspend();
  void release();
  std::shared_ptr<EncoderDataCollector> collector() const;
  common::Status setNozzleTarget(gcode_handling::ActionsLib* lib, const std::string& section, int target);
  void goToCleanerPoint(gcode_handling::ActionsLib* lib, double x, double y);
  void waitMs(gcode_handling::ActionsLib* lib, int ms);

  slip_trace::TraceFile tracelog_;
  SampleHistory history_;
  std::atomic<bool> fc_triggered_{false}, fc_handled_{false}, was_homed_{false};

  mutable std::mutex collectorMu_;
  std::shared_ptr<FcHelper> sensor_;  // the collector's source
  std::shared_ptr<EncoderDataCollector> collector_;
};

}  // namespace varnod::modules::gcode_player::playback::filament

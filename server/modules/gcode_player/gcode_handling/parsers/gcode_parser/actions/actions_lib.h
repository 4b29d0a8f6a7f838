// The printer action library: everything an action needs to reach the printer (the
// G-code queue, the clients of the motion-host state, bed heat manager, heater-sensor
// watchdog and PID calibrator, the settings store, the hardware model), the
// interpreter's view of the job (position tracker, speed and feed overrides, filament
// accounting, saved positions, waiting time) and the hook lists.
//
// Every handler of both dialects receives it and returns actions built by its
// operations. Three owners make one: the playback of a job, the print-time calculator
// (bound to a simulation worker) and the service procedures. One task plays a
// library's actions at a time and alone touches the tracker, the retraction, the
// scaled-speed flag and the saved positions. SpeedFactor, MoveFeedrateOverride and
// FilamentUsed are atomic because the playback's status and parameter handlers read
// and set them while a print runs; the waiting-time account has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/action.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/tool_offsets.h"
#include "server/modules/gcode_player/gcode_handling/parsers/utils/position_tracker/position_tracker.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_handling {

using SharedDouble = std::shared_ptr<std::atomic<double>>;
// Axis letters and values in the order they are written.
using AxisValues = std::vector<std::pair<char, double>>;

// The services a library reaches the printer through.
struct ActionsLibServices {
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> GCodeQueue;
  std::shared_ptr<services::HwInteractionApiClient> HWInteractionAPI;
  std::shared_ptr<services::TableHeatManagerApiClient> TableHeatManager;
  std::shared_ptr<services::HeaterSensorWatchDogLocalApiClient> HeaterSensorWD;
  std::shared_ptr<services::PIDCalibratorApiClient> PIDCalibrator;
  storage::Storage* Storage = nullptr;
  // Waiting time is measured on it; the process's clock when null.
  common::Clock* Clock = nullptr;
};

class ActionsLib {
 public:
  // ---- what the owner sets ----------------------------------------------------------

  // The library drives the print-time simulation: handlers build simpler action lists
  // (a heat-up only sets its target, PID actions do nothing).
  bool TimeCalculator = false;
  // The wall time the library sees; the process's clock when unset.
  std::function<common::Clock::WallTime()> Now;
  // Tools the playback's filament-stall handling marked as clogged.
  std::map<int, bool> CloggedTools;
  hwdata::Printer Printer;
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> GCodeQueue;
  std::shared_ptr<services::HwInteractionApiClient> HWInteractionAPI;
  // The running job's controls; may be null.
  std::shared_ptr<services::IGCodePlayerControls> GCodePlayerControls;
  std::shared_ptr<services::TableHeatManagerApiClient> TableHeatManager;
  std::shared_ptr<services::HeaterSensorWatchDogLocalApiClient> HeaterSensorWD;
  std::shared_ptr<services::PIDCalibratorApiClient> PIDCalibrator;
  fs_streamer::LocalFsStreamerApiClient FsStreamer;
  // The job file's reading in the line streamer; empty outside a print.
  std::string ReadingID;
  std::shared_ptr<const services::GCodeMetadata> Metadata;
  storage::Storage* Storage = nullptr;
  gcode_handling::PositionTracker PositionTracker;
  // Above 0: the feed rate forced onto every G0/G1 of the job.
  SharedDouble MoveFeedrateOverride;
  // The M220 factor (1 = 100 %).
  SharedDouble SpeedFactor;
  // Millimetres of filament fed so far; may be null.
  SharedDouble FilamentUsed;
  // The user's changes of temperatures: (heater section, target) -> target to use.
  std::function<int(const std::string& heater, int target)> TemperatureOverride;
  // The swap of tools 0 and 1 the library started with ("th0_inverted").
  bool AppliedToolInversion = false;
  gcode_handling::ActionsHooks ActionsHooks;
  gcode_handling::CommandsHooks CommandsHooks;
  common::Clock* Clock = &common::SystemClock();

  ActionsLib() = default;
  ActionsLib(const ActionsLib&) = delete;
  ActionsLib& operator=(const ActionsLib&) = delete;

  // ---- movement ---------------------------------------------------------------------

  // Sends one G0/G1 record: the axes completed from its parameters, its duration
  // estimated from the tracker, the tool offset applied and tracked, the speed factor
  // applied.
  common::Status PlayMovement(const GCode& record, std::string_view command);
  // A prepared move: to the queue's SendMovement when it takes moves, else as a line.
  common::Status SendMovement(std::string_view command, const MotionParams& motion,
                              std::chrono::nanoseconds duration);
  // The axes to send for a record: the tool offset added to absolute X, Y, Z; tracker
  // and filament account updated.
  MotionParams ApplyOffsetAndTrack(const GCode& record);
  // A move of the extruder by `delta` mm: retractions are remembered, feeding first
  // takes them up, the rest counts as filament used.
  void TrackFilamentMove(double delta);
  // The current tool's XYZ offset, cached against the settings store's revision.
  geometry::Point3D CurrentToolOffset();

  // ---- lines built from records and maps --------------------------------------------

  // The record in the parameter form ("=" between key and value when `with_equals`);
  // success whatever the queue answers.
  GCodeAction SendCommand(GCode record, bool with_equals);
  // "G1" (GoTo) or "G0" (TravelTo) with " %s%f" per entry; no offset, no tracking, no
  // speed factor; success whatever the queue answers.
  GCodeAction GoTo(AxisValues axes);
  GCodeAction TravelTo(AxisValues axes);

  // ---- fixed actions ----------------------------------------------------------------

  GCodeAction AwaitMoveFinish();  // "DRAV_WAIT_MOVES"
  GCodeAction DisableMotors();    // "M84"
  GCodeAction DisableXY();
  GCodeAction DisableZ();
  GCodeAction EnableXY();
  GCodeAction EnableZ();
  // The queue's sleep for the value truncated to whole milliseconds.
  GCodeAction Dwell(double milliseconds);
  GCodeAction GoToStandby();
  GCodeAction GoToStandbyXY();
  GCodeAction RelativeXYZ();
  GCodeAction RelativeE();
  GCodeAction AbsoluteXYZ();
  GCodeAction AbsoluteE();
  // The tracker's modes back on the motion host: "G90"/"G91", then "M82"/"M83".
  GCodeAction RestoreMovementMode();
  GCodeAction ResetE();
  GCodeAction ResetETo(double value);
  GCodeAction ResetZToMax();
  GCodeAction ZHop(double height, double speed);
  // The tracked X, Y, Z from the motion host's tool-head position, less the current
  // tool's offset (the tracker holds job coordinates).
  GCodeAction SetPosTrackerFromMechanic();
  GCodeAction SetExplanation(std::string text);
  GCodeAction SetBusy(bool busy);
  GCodeAction ClearState();

  // ---- saved positions --------------------------------------------------------------

  GCodeAction SavePosition();
  // Pop the top saved position and go back to it at the services feed rate (plus the
  // current tool's offset), then restore its feed rate.
  GCodeAction RestorePositionXYZ();
  GCodeAction RestorePositionXY();
  GCodeAction RestorePositionZ();
  // "G90", XY, then Z, then the feed rate and the tracked modes.
  GCodeAction RestorePositionXYnZ();
  GCodeAction PopNDelPosition();
  std::size_t SavedPositionCount() const { return savedPositions.size(); }

  // ---- waiting time -----------------------------------------------------------------

  void StartTimePenalty();
  void StopTimePenalty();
  void StopAllTimePenalties();
  common::Clock::Duration GetTimePenalty() const;
  common::Clock::WallTime TimeNowWithoutPenalty() const;
  common::Clock::WallTime CurrentTime() const;

  // ---- heating, fans, PID -----------------------------------------------------------

  GCodeAction SetTemperature(const std::string& heater, int target);
  GCodeAction TemperatureWait(const std::string& sensor, int minimum);
  // Sets the target and waits, polling once a second, until the temperature is above
  // target - tolerance (and below target + tolerance when `two_sided`); the waiting
  // time counts as a time penalty.
  GCodeAction CreateGenericHeatupAction(const std::string& heater, int target, double tolerance, bool two_sided);
  // The same wait without a time penalty.
  GCodeAction CreateGenericHeatupCheckAction(const std::string& heater, int target, double tolerance,
                                             bool two_sided);
  // `again` marks the passes after the first: the first pass's continuation already
  // holds the ClearState that ends the wait, so the later ones add none and a long wait
  // does not pile them up.
  GCodeAction createGenericHeatupAction(const std::string& heater, int target, double tolerance, bool two_sided,
                                        std::shared_ptr<bool> penalty_open, bool again = false);
  GCodeAction CreateTablePreheatAction(int target);
  GCodeAction createTablePreheatAction(int target, std::shared_ptr<bool> penalty_open, bool again = false);
  GCodeAction TurnOffHeaters();
  // At once: true on success.
  bool SetFan(const std::string& fan, double speed);
  bool RestoreRadiatorFan();
  GCodeAction UpdateChamberFansFromStorage();
  GCodeAction StartPidCalibrateForAllActiveTools();
  GCodeAction AwaitAllPidCalibrations();
  // `target` limited to the user range of the heater's sensor type; unchanged for a
  // heater the watchdog does not list. The watchdog's error when it cannot be read.
  common::Result<int> LimitToSensorRange(const std::string& heater, int target);

  // ---- speed modes, limits, drivers -------------------------------------------------

  GCodeAction SetSpeedMode(bool fast);
  storage::SpeedMode requestedSpeedMode() const;
  GCodeAction SetRequestedSpeedMode();
  bool IsDriversModeChangeRequested() const;
  GCodeAction LimitVelocity(double velocity);
  GCodeAction LimitAcceleration(double acceleration);
  GCodeAction LimitCruise(double ratio);
  GCodeAction LimitSquareCornerVelocity(double velocity);
  GCodeAction TmcSetCurrent(const std::string& stepper, double current);
  GCodeAction TmcSetSenSensorlessStrength(const std::string& stepper, int threshold);
  GCodeAction TmcSetStealthChop(const std::string& stepper, bool enabled);
  GCodeAction SetShaperFromStorage();
  GCodeAction SetPressureAdvance(double advance);
  GCodeAction DefineFirstLayerShadowObject();
  GCodeAction ResetExcludeObjects();
  bool hasFirstLayerShadow() const;
  std::optional<std::string> firstLayerShadowPolygon() const;
  bool IsFastSpeedMode() const { return isFastSpeedMode; }

  // ---- helpers of the actions -------------------------------------------------------

  // Sends a line, or a motion-host request, through the queue.
  common::Status Send(std::string_view line);
  common::Result<common::Json> SendPayload(const common::Json& request);
  // A line sent by an action that reports the queue's answer.
  GCodeAction SendAction(std::string line);
  // A line sent by an action that succeeds whatever the queue answers.
  GCodeAction SendIgnoringAction(std::string line);

 private:
  // The queue as a taker of moves, or null; found again when the queue is replaced.
  zelto_gcode_queue::MovementQueue* MovementQueueOf();
  // Sends the mode lines of the tracker: the first failure.
  common::Status SendTrackedModes();
  void CloseWaitSpan(std::shared_ptr<bool>& penalty_open);
  GCodeAction RestorePosition(bool xy, bool z, bool separate);
  std::string ToolheadExtruderStepper(const hwdata::ToolheadPtr& head) const;

  double filamentRetractionMM = 0;
  bool isSpeedScaled = false;
  bool isFastSpeedMode = false;
  mutable std::mutex timePenaltyMutex;
  common::Clock::Duration timePenalty{0};
  common::Clock::TimePoint timePenaltyStartedAt{};
  int timePenaltyDepth = 0;
  std::vector<geometry::Point3DnF> savedPositions;
  ToolOffsetCache toolOffsets_;
  const zelto_gcode_queue::GCodeQueue* movementQueueFor_ = nullptr;
  zelto_gcode_queue::MovementQueue* movementQueue_ = nullptr;

  friend struct ActionsLibTestAccess;
};

// The library of a print or a procedure: the queue client of this process's G-code
// queue, the HTTP clients of the modules (resolved once, here), the process's settings
// store; the tool inversion read from "th0_inverted".
std::unique_ptr<ActionsLib> NewActionsLib(const hwdata::Printer& printer,
                                          std::shared_ptr<services::IGCodePlayerControls> controls);
// The same with every service given.
std::unique_ptr<ActionsLib> NewActionsLibWith(const hwdata::Printer& printer,
                                              std::shared_ptr<services::IGCodePlayerControls> controls,
                                              ActionsLibServices services);

// The short name of a heater section: its last word ("heater_generic chamber" ->
// "chamber"), or the whole name when it has one word.
std::string HeaterShortName(std::string_view section);

}  // namespace varnod::modules::gcode_handling

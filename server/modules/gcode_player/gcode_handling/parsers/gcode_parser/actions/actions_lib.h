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

#include <array>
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
#include "server/modules/helpers/filament_control_helper/fc_helper.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_handling {

using SharedDouble = std::shared_ptr<std::atomic<double>>;

// The "advanced" tool change: where the job goes next, so that the head can travel
// there while the switch settles. The switch sequence adds the new tool's XY offset to
// NextCoord in place, so one record serves one tool change.
struct NextExtrudePositionData {
  geometry::Point2D NextCoord;  // job coordinates
  double TravelFeedrate = 0;    // mm/min; 0 when the move gives none
  // Travel during the switch's settling time (true) or before the switch (false).
  bool TravelWhileSwitching = false;
};
using NextExtrudePosition = std::shared_ptr<NextExtrudePositionData>;

// What the first lines of a switch leave: the power pin to switch back on and the
// selected tool (null when the head has no tool of that index).
struct SwitchStart {
  std::string PowerPin;
  const hwdata::Toolhead* Head = nullptr;
  hwdata::HeaterToolPtr Tool;
};
// Axis letters and values in the order they are written.
using AxisValues = std::vector<std::pair<char, double>>;

// Makes the filament-control helper of one use, sending through the given queue.
using FcHelperFactory = std::function<std::unique_ptr<filament_control_helper::FcHelper>(
    const hwdata::Printer&, std::shared_ptr<zelto_gcode_queue::GCodeQueue>)>;

// The services a library reaches the printer through.
struct ActionsLibServices {
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> GCodeQueue;
  std::shared_ptr<services::HwInteractionApiClient> HWInteractionAPI;
  std::shared_ptr<services::TableHeatManagerApiClient> TableHeatManager;
  std::shared_ptr<services::HeaterSensorWatchDogLocalApiClient> HeaterSensorWD;
  std::shared_ptr<services::PIDCalibratorApiClient> PIDCalibrator;
  // Where the probe calibration records its failures (event source 83).
  std::shared_ptr<services::EventLogApiClient> CalibrationEvents;
  // The helper through the library's queue (CreateFcHelperWithGCodeQueue) when null.
  FcHelperFactory FcHelpers;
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
  std::shared_ptr<services::EventLogApiClient> CalibrationEvents;
  FcHelperFactory FcHelpers;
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
  // A job line's homing is under way: its steps move the head where the tracker does
  // not follow until its end, so the player takes a pause only after it. Set and
  // cleared by the homing's own actions on the player's task; the player clears it at
  // every new line, so a homing cut short holds nothing.
  bool HoldsPauses = false;
  // Told of the lifts of the nozzle over the job's own height that no job line asks for
  // (a pause's park, a dwell's, a tool change's): the height in mm once the nozzle stands
  // there, nothing while it moves up or down (or stands where the job's height does not
  // tell, as during a tool change). A power-loss restore declares the height with it.
  // May be empty.
  std::function<void(std::optional<double>)> LiftRecorder;
  // What RecordLift last told on the job line playing, whether or not a recorder
  // listens; the player forgets it at every new line. A lift that begins later on the
  // line stands over it.
  struct LineLift {
    bool told = false;
    std::optional<double> lift;
  };
  LineLift LiftOnLine;
  // How far the nozzle stands over the job's height (the tracked Z with the current
  // tool's offset) by a lift the printer makes itself and takes back on its own way: a
  // tool change's, a heat-up's at the cleaner, a slicer job's open travel hop. A pause's
  // resume goes back to it, so that the way back finds the nozzle where it left it. A
  // job's absolute Z move ends it.
  double HeldLift = 0;
  gcode_handling::ActionsHooks ActionsHooks;
  gcode_handling::CommandsHooks CommandsHooks;
  common::Clock* Clock = &common::SystemClock();

  // A number no other library of the process had or will have. The next job's library
  // may be given the address of the last one, so whatever tells one job from the next
  // (the playback modifiers) compares this instead.
  const std::uint64_t Generation = NextGeneration();

  ActionsLib() = default;
  ActionsLib(const ActionsLib&) = delete;
  ActionsLib& operator=(const ActionsLib&) = delete;

  // ---- movement ---------------------------------------------------------------------

  // Sends one G0/G1 record: the axes completed from its parameters, its duration
  // estimated from the tracker, the tool offset applied and tracked, the speed factor
  // applied.
  common::Status PlayMovement(const GCode& record, std::string_view command);
  // Sends one G2/G3 record as a line: its centre or radius and everything else as the
  // job wrote them, and what a G1 gets: the tool offset on its absolute X, Y and Z, the
  // speed factor on its feed rate, the tracker following it to its end and its
  // extrusion counted as filament used.
  common::Status PlayArc(const GCode& record);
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
  // The speed factor on a move's feed rate (its own or the tracked one), capped.
  void ScaleFeedrate(MotionParams& out);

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
  // Runs `moves` in absolute coordinates whatever mode the job is in: "G90" first and
  // the tracker's modes after. Where the motion host refuses "G90" the moves are left
  // out: the head stays rather than going off by the job's position. True when they ran.
  bool MoveAbsolute(const std::function<void()>& moves);
  // "G90", the standby point (X, Y and Z; X and Y), then the tracker's modes back;
  // success whatever the queue answers.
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
  // "G91", the Z move, then the tracker's modes back.
  GCodeAction ZHop(double height, double speed);
  // A ZHop that HeldLift counts until the printer's own way back takes it; a lift that
  // does not fit (LiftFits) is sent but not counted.
  GCodeAction HeldZHop(double height, double speed);
  // Whether a lift of `height` from where the nozzle stands stays below the top of the
  // print volume: the motion host refuses a move beyond it. A lowering always fits.
  bool LiftFits(double height);
  // A held lift away from the job's height for a stay elsewhere (a heat-up, a tool swap
  // at the cleaner): the recorder is told that the nozzle moves, the lift goes out and,
  // once it stands, the recorder is told its height (StandingLift). A later RestorePosition
  // brings the nozzle back down.
  GCodeAction LiftAway(double height, double speed);
  // Tells the lift recorder, when there is one, and keeps it in LiftOnLine.
  GCodeAction RecordLift(std::optional<double> lift);
  // The height to record once a lift of `height` that began after `before` was told on
  // this line stands: added to a known lift, unknown over an unknown one or where it does
  // not fit below the top of the print volume (the motion host refuses the move).
  std::optional<double> StandingLift(const LineLift& before, double height);
  // The tracked X, Y, Z from the motion host's tool-head position, less the current
  // tool's offset (the tracker holds job coordinates).
  GCodeAction SetPosTrackerFromMechanic();
  GCodeAction SetExplanation(std::string text);
  GCodeAction SetBusy(bool busy);
  GCodeAction ClearState();

  // ---- saved positions --------------------------------------------------------------

  GCodeAction SavePosition();
  // Pop the top saved position and go back to it at the services feed rate (plus the
  // current tool's offset and the lift held there), then restore its feed rate.
  GCodeAction RestorePositionXYZ();
  GCodeAction RestorePositionXY();
  GCodeAction RestorePositionZ();
  // "G90", XY, then Z, then the feed rate and the tracked modes: absolute whatever mode
  // the job is in (no move where the motion host refuses "G90").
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
  // The target a heat-up of a heater other than the bed waits for: `target` held to the
  // chamber's maximum, with the playback's override, and limited to the heater's sensor
  // range (which asks the heater watchdog and logs a line).
  int HeatupTarget(const std::string& heater, int target);
  // One look of a heat-up at `heater`: sets `target` when the motion host reports another,
  // and succeeds once the temperature is above target - tolerance (and below target +
  // tolerance when `two_sided`); fails with kHeaterNotReached while it is not there yet.
  common::Status LookAtHeater(const std::string& heater, int target, double tolerance, bool two_sided);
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

  // ---- tool change -----------------------------------------------------------------

  // Switches the first head to `next_tool`: pins, extruder binding, settling, the new
  // active extruder, "current_tool", and the filament compensation measured by the
  // incoming tool's encoder when every encoder is calibrated. A head that is no jet
  // switch changes nothing.
  GCodeAction ToolChange(int next_tool, NextExtrudePosition advanced);
  // The switch sequence, sent at once; send errors are ignored.
  void PerformJetSwitchToolchange(const hwdata::IJetSwitch& head, int next_tool, const NextExtrudePosition& advanced);
  // The switch pin to `tool_index`, the power off, the shared stepper bound to the tool.
  SwitchStart startSwitch(const hwdata::IJetSwitch& head, int tool_index);
  // Extrudes `length` mm at 120 mm/min and puts the job's E position and modes back.
  common::Status compensateToolchangeFilament(double length);
  // The user's swap of the first head's two tools differs from the one applied.
  bool IsToolInversionPending() const;
  // Heats the tool when it is more than 5 degrees below `target`.
  GCodeAction ReachTemperature(int tool, int target);
  // The job's next XY move within 10 lines after the current one, read from a fork of
  // the job's reading; null when there is none. Run when a tool-change command is
  // turned into actions.
  NextExtrudePosition FindNextExtrudePosition();

  // ---- nozzle cleaner and tool-head service ------------------------------------------

  // Approach, cleaner and exit points of a pass over a cleaner at `cleaner`, chosen
  // from where the tracker has the head.
  std::array<geometry::Point2D, 3> GetCleanerPathPos(geometry::Point2D cleaner) const;
  // Parks the head 15 mm in +Y from the tool's cleaner.
  GCodeAction GoToToolCleanerStandby(int tool);
  GCodeAction GoToCurrentToolCleanerStandby();
  // Pushes `length` mm of filament through the current tool's nozzle at its cleaner at
  // `feedrate` and wipes it; the job's E coordinate and modes are left as they were.
  GCodeAction PushThroughCleaner(double length, double feedrate);
  // The service cycle of a jet-switch head; "servicing is not supported" otherwise.
  GCodeAction ServiceToolHead(std::uint8_t head);
  void PerformJetSwitchService(const hwdata::IJetSwitch& head);

  // ---- probing ----------------------------------------------------------------------

  GCodeAction Probe(int toolhead, double speed, int samples);
  // The last probed height of the probe object `section`.
  static common::Result<double> GetLastResultQueryFromHwInfo(services::HwInteractionApiClient& client,
                                                             const std::string& section);
  static common::Result<double> GetLastProbed(const common::Json& status, const std::string& section);
  static common::Result<double> GetLastZPosition(const common::Json& status);
  // Tool 0 makes the probed surface the machine's Z origin; any other tool stores the
  // probed height as its Z offset.
  GCodeAction SetToolPositionFromProbe(int toolhead, int tool);
  GCodeAction GoToProbeClearance(int toolhead, double clearance, double feedrate);
  GCodeAction GoToProbingPosition(int toolhead);
  // Probes through "homing/probe_xy": (the distance left to the target, or -1 for a
  // failed request or malformed reply, -2 when the host reports no movement, -3 when
  // the head's position could not be read; the retract used).
  std::pair<double, double> ProbeXYWithDetails(const services::ProbeXYMessage& request,
                                               zelto_gcode_queue::GCodeQueue& queue,
                                               services::HwInteractionApiClient& state);
  double ProbeXYWithReturnValue(const services::ProbeXYMessage& request, zelto_gcode_queue::GCodeQueue& queue,
                                services::HwInteractionApiClient& state);
  // "SET_KINEMATIC_POSITION" with the axes in their order and SET_HOMED naming them.
  GCodeAction SetKinematicPosition(AxisValues axes);
  GCodeAction SetTriggerValue(const std::string& load_cell, int grams);
  GCodeAction BedMeshClear();
  GCodeAction BedMeshCreate();
  GCodeAction ZTilt();

  // ---- probe calibration ------------------------------------------------------------

  // Calibrates the head's load-cell probe (nothing for a plain probe); a failure is
  // recorded in the event log and then carries the notified mark.
  GCodeAction CalibrateProbe(int toolhead);
  common::Status calibrateLoadCell(const hwdata::LoadCell& method);

  // ---- helpers of the actions -------------------------------------------------------

  // Sends a line, or a motion-host request, through the queue.
  common::Status Send(std::string_view line);
  common::Result<common::Json> SendPayload(const common::Json& request);
  // A line whose answer is not read: a refusal leaves what follows as it would be
  // without the line. The queue learns so when it can take the hint.
  void SendUnchecked(std::string_view line);
  // A line sent by an action that reports the queue's answer.
  GCodeAction SendAction(std::string line);
  // A line sent by an action that succeeds whatever the queue answers (SendUnchecked).
  GCodeAction SendIgnoringAction(std::string line);

 private:
  static std::uint64_t NextGeneration();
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
  struct SavedPosition {
    geometry::Point3DnF at;
    double lift = 0;  // HeldLift there
  };
  std::vector<SavedPosition> savedPositions;
  ToolOffsetCache toolOffsets_;
  const zelto_gcode_queue::GCodeQueue* movementQueueFor_ = nullptr;
  zelto_gcode_queue::MovementQueue* movementQueue_ = nullptr;
  const zelto_gcode_queue::GCodeQueue* uncheckedQueueFor_ = nullptr;
  services::UncheckedLineQueue* uncheckedQueue_ = nullptr;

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
// Sets a library just made up as NewActionsLibWith does (for a library made in place).
void SetUpActionsLib(ActionsLib& lib, const hwdata::Printer& printer,
                     std::shared_ptr<services::IGCodePlayerControls> controls, ActionsLibServices services);

// The XY where head `toolhead` probes Z (its Z homing method's probing position),
// whatever the tool; nothing for an index that is no head.
std::optional<geometry::Point2D> GetProbingPositionForTool(const hwdata::Printer& printer, int toolhead, int tool);
// The same for the current tool ("current_tool").
std::optional<geometry::Point2D> GetProbingPositionForCurrentTool(const storage::Storage* storage,
                                                                  const hwdata::Printer& printer, int toolhead);

// The compensation of a tool change: (a - b) * calibration, never negative, 0 when not
// finite.
double toolchangeFilamentDelta(double a, double b, double calibration);
// Every one of the first `count` tools has a finite, non-zero encoder calibration.
bool toolchangeEncodersCalibrated(const storage::Storage* storage, int count);

// What ActionsLib::LookAtHeater fails with while its heater is not at the target yet.
inline constexpr common::ErrorKind kHeaterNotReached{"heater not at its target yet"};

// The error a caller of the XY probe returns when the distance left is negative, not
// finite or beyond the request's margin.
inline constexpr common::ErrorKind kProbeError{"probe"};
common::Error ProbeError();

// The errors among `results` as one, their texts on lines of their own and the first
// as its cause; success when none failed.
common::Status JoinErrors(std::initializer_list<common::Status> results);

// The short name of a heater section: its last word ("heater_generic chamber" ->
// "chamber"), or the whole name when it has one word.
std::string HeaterShortName(std::string_view section);

}  // namespace varnod::modules::gcode_handling

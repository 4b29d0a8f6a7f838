// The services module's one handle to the motion host's G-code queue.
//
// Every G-code line and motion-host request of a procedure goes through it. A refused
// line is not something a procedure could sensibly go on after (the printer is not
// where the next line expects it), so instead of returning the error the handle raises
// it as a ProcedureFailure, which unwinds the procedure to the runner; the runner
// restores the printer and records the failure (runner.h).
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::services {

// ---- how long a procedure's calls may wait ------------------------------------------
//
// A call that never gets its answer (a motion host or a module that takes the request
// in and hangs) would hold a running procedure, with whatever it heated, for ever. So
// every call of a run waits at most as long as its kind of work can take, and a call
// past that fails the run, whose end steps and restores then put the heaters back.
// The user's "cancel" ends none of them: the motion host goes on with a homing or a
// probing whether the server waits for it or not, and an end step sent meanwhile would
// move or heat beside it. The procedure takes the cancel once the call has answered.

// An ordinary line (a target, a fan, a setting, a move): the motion host answers it once
// it has taken it in, at once or, for a move, once its look-ahead (1 s of moves) has
// room, which the move ahead of it frees within its own length. A procedure's longest
// single move (the head across the bed, Z over its travel at the services feed rate)
// takes seconds; homing and probing are a kind of their own.
inline constexpr std::chrono::minutes kLineLimit{2};
// A wait for every queued move to end (M400, DRAV_WAIT_MOVES, a dwell G4): the longest a
// procedure queues ahead of one is the material load's 100 mm of filament at 2 mm/s,
// 50 s; ten minutes leave room for a slow feed and a long park behind it.
inline constexpr std::chrono::minutes kMoveWaitLimit{10};
// A temperature wait (M109, M190, M191, M116, TEMPERATURE_WAIT, and PID_CALIBRATE, which
// heats and cools a heater several times): the chamber heated from cold takes longest,
// tens of minutes. A heater that does not gain heat is stopped by the motion host's own
// heater check long before the limit.
inline constexpr std::chrono::minutes kTemperatureWaitLimit{60};
// Homing and probing (G28, PROBE and its calibrations, Z_TILT_ADJUST, QUAD_GANTRY_LEVEL,
// BED_MESH_CALIBRATE, SCREWS_TILT_CALCULATE, "homing/probe_xy"): a homing runs an axis
// at most over its whole travel at homing speed (Z down 700 mm at 5 mm/s: 140 s), a
// levelling pass probes a few dozen points and retries: minutes.
inline constexpr std::chrono::minutes kHomingLimit{15};
// A call to another module (the heater states, the bed heat manager, the material
// profiles, the playback's status, the event log): answered within milliseconds on
// loopback; the slowest (a print start that reads its job's head) takes a second or two
// on the board.
inline constexpr std::chrono::seconds kModuleCallLimit{30};
// The PID calibrator's wait for a calibration's outcome ("/await"): the calibrator gives
// up on a calibration after 30 minutes and answers; a minute more for that answer.
inline constexpr std::chrono::minutes kCalibrationWaitLimit{31};
struct CallLimits {
  std::chrono::milliseconds line = kLineLimit;
  std::chrono::milliseconds move_wait = kMoveWaitLimit;
  std::chrono::milliseconds temperature_wait = kTemperatureWaitLimit;
  std::chrono::milliseconds homing = kHomingLimit;
  std::chrono::milliseconds module_call = kModuleCallLimit;
  std::chrono::milliseconds calibration_wait = kCalibrationWaitLimit;
};

// The limit of a script to the motion host: each line's by its command, summed.
std::chrono::milliseconds ScriptLimit(std::string_view script, const CallLimits& limits);
// The limit of a request to the motion host: a "gcode/script" by its script,
// "homing/probe_xy" as a probing, any other (a move, a batch of moves, a query) as a line.
std::chrono::milliseconds RequestLimit(const common::Json& request, const CallLimits& limits);
// The limit of a call to another module at `endpoint`.
std::chrono::milliseconds ModuleCallLimit(std::string_view endpoint, const CallLimits& limits);

// A failure raised inside a procedure, caught by the runner. It is a raised Error, so
// whoever catches it on the way (an end step) keeps the error itself, a wrapped
// NotifiedError included.
class ProcedureFailure : public common::RaisedError {
 public:
  using RaisedError::RaisedError;
};

[[noreturn]] void RaiseProcedureFailure(common::Error error);

class ServicesGCodeQueue final : public zelto_gcode_queue::GCodeQueue,
                                 public zelto_gcode_queue::MovementQueue,
                                 public zelto_gcode_queue::MovementBatcher {
 public:
  // A client of the queue published under `queue_name`; no token until the first
  // AcquireOwnership. Every send waits at most its limit; one past it fails the send (a
  // ProcedureFailure).
  explicit ServicesGCodeQueue(std::string queue_name = zelto_gcode_queue::kName, CallLimits limits = {});

  common::Status AcquireOwnership(std::string_view owner) override { return client_.AcquireOwnership(owner); }
  common::Status ReleaseOwnership() override { return client_.ReleaseOwnership(Bound(limits_.line)); }
  // Never returns an error: a refused line raises a ProcedureFailure.
  common::Status SendLine(std::string_view line) override;
  // The reply; a refused request raises a ProcedureFailure.
  common::Result<common::Json> SendPayload(const common::Json& request) override;
  // Procedure lines carry no source line numbers.
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds duration) override;

  // A refused move raises a ProcedureFailure, as a refused line does.
  common::Status SendMovement(std::string_view command, const zelto_gcode_queue::MotionParams& motion,
                              std::chrono::nanoseconds duration) override;
  void ConfigureMovementBatching(std::chrono::nanoseconds max_duration, int max_moves) override {
    client_.ConfigureMovementBatching(max_duration, max_moves);
  }
  common::Status FlushMovementBatch() override { return client_.FlushMovementBatch(Bound(limits_.line)); }
  void DiscardMovementBatch() override { client_.DiscardMovementBatch(); }

 private:
  static zelto_gcode_queue::SendBound Bound(std::chrono::milliseconds within) { return {within}; }

  CallLimits limits_;
  zelto_gcode_queue::ZeltoGcodeQueueApi client_;
};

// The module's queue handle (made once, at the module's start).
std::shared_ptr<ServicesGCodeQueue> CreateSGQ(std::string queue_name = zelto_gcode_queue::kName, CallLimits limits = {});

}  // namespace varnod::modules::services

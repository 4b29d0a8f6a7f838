// The printer object "toolhead": the one place through which motion is commanded.
//
// It keeps the commanded position, checks each move against the kinematics and the
// extra axes (the active extruder first), queues it in the look-ahead queue and, when
// the queue releases moves, places them on the print-time axis: kinematic moves as
// trapezoids in its trapezoid queue, extra-axis shares through each axis, and tells the
// motion-queuing object how far stepping is needed.
//
// The print time (where the next move starts) is kept about one second ahead of the
// machine: G-code processing is paused while more motion than that is scheduled, and
// the look-ahead queue is flushed when input runs dry. After such a flush the tool head
// is in a special queuing state ("NeedPrime", then "Priming" while moves are collected
// again) until a flush schedules moves and the print time is re-synchronised.
//
// Everything runs on the reactor thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/extra_axis.h"
#include "motionhost/internal/toolhead/lookahead.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {

// Hooks filled by the program's start-up code before any configuration is read.
// The kinematics registry's loader (kinematics::Load).
inline std::function<common::Result<kinematics::KinematicsPtr>(const configfile::ConfigWrapper&,
                                                               const configfile::ObjectPtr&)>
    LoadKinematics;
// The extruder package's placeholder factory.
inline std::function<ExtraAxisPtr(configfile::Printer*)> NewDummyExtruder;
// The extruder package's object set-up, run by the tool-head objects' set-up.
inline std::function<common::Status(const configfile::ConfigWrapper&)> AddExtruderObjects;

inline constexpr std::string_view kStateMain = "";
inline constexpr std::string_view kStateNeedPrime = "NeedPrime";
inline constexpr std::string_view kStatePriming = "Priming";

// How far ahead of the machine scheduled motion may run before G-code is held.
inline constexpr double kBufferTimeHigh = 1.0;
// Lead given to the first move after a stop.
inline constexpr double kBufferTimeStart = 0.25;
// Delay of the priming flush after the last queued move.
inline constexpr double kPrimingDelay = 0.1;
// Minimum move time collected after an idle period before the first lazy flush.
inline constexpr double kIdleJunctionFlush = 1.0;
// Shortest wait of a pause check.
inline constexpr double kMinPauseTime = 0.005;
inline constexpr double kWaitMovesStep = 0.1;
inline constexpr double kWaitMovesFastMin = 0.001;
inline constexpr double kDripMinDwell = 1.0;

// sqrt(2) - 1: a 90 degree corner at full acceleration then gets exactly the square
// corner velocity as junction speed.
inline constexpr double kSqrt2Minus1 = 0.41421356237309515;

struct VelocityLimits {
  double max_velocity = 0;
  double max_accel = 0;
  double square_corner_velocity = 0;
  double min_cruise_ratio = 0;
};

class ToolHead final : public configfile::PrinterObject,
                       public configfile::StatusProvider,
                       public MoveToolHead,
                       public gcode::RestartToolhead,
                       public statistics::StatsProvider,
                       public std::enable_shared_from_this<ToolHead> {
 public:
  // Builds the tool head from the `[printer]` section.
  static common::Result<std::shared_ptr<ToolHead>> New(const configfile::ConfigWrapper& config);
  ~ToolHead() override;
  ToolHead(const ToolHead&) = delete;
  ToolHead& operator=(const ToolHead&) = delete;

  // Motion.
  // Queues a move from the commanded position to newpos (at least as many coordinates
  // as the commanded position). A rejected move changes nothing.
  common::Status Move(const std::vector<double>& newpos, double speed);
  // The commanded position with every given coordinate replaced, then Move; sends
  // "toolhead:manual_move" on success.
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed);
  // Flushes the look-ahead queue and delays the next move by `delay` seconds (a negative
  // delay counts as 0). Returns once the delay is scheduled, not once it has elapsed;
  // never fails.
  common::Status Dwell(double delay) override;
  // Returns once all queued motion has been executed.
  void WaitMoves() override;
  // As WaitMoves, but returns within about a millisecond of the end of the motion.
  void WaitMovesFast();
  // A move of x, y, z alone that the completion can stop (homing, probing). A move the
  // kinematics reject is raised.
  void DripMove(const std::vector<double>& newpos, double speed, reactor::DripCompletion& completion);
  // Sets the position without moving; the named axes become homed.
  void SetPosition(const std::vector<double>& newpos, std::string_view homing_axes = "");
  void LimitNextJunctionSpeed(double speed);
  // Called with the end time of the newest queued move once it is scheduled, or at once
  // with the last move time when nothing is queued.
  void RegisterLookaheadCallback(std::function<void(double)> callback);
  // The print time at which a new move would start.
  double GetLastMoveTime() override;
  void FlushStepGeneration();

  // Queries and settings.
  std::vector<double> GetPosition() const { return commanded_pos_; }
  std::pair<double, double> GetMaxVelocity() const { return {limits_.max_velocity, limits_.max_accel}; }
  // Sets the given limits and returns the resulting ones. Values the planner cannot
  // work with (a speed or acceleration not above 0, a negative square corner velocity,
  // a minimum cruise ratio outside [0, 1)) are refused with a command error and change
  // nothing.
  common::Result<VelocityLimits> SetMaxVelocities(std::optional<double> max_velocity, std::optional<double> max_accel,
                                                  std::optional<double> square_corner_velocity,
                                                  std::optional<double> min_cruise_ratio);
  VelocityLimits GetVelocityLimits() const;
  kinematics::KinematicsPtr GetKinematics() const { return kin_; }
  chelper::Trapq GetTrapq() const { return trapq_; }
  common::Status Home(kinematics::HomingState& homing_state, bool diagonal);
  void ClearHomingState(std::string_view axes);
  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions);
  // The extruder becomes entry 0 of the extra axes; the caller flushes first.
  void SetExtruder(ExtraAxisPtr extruder, double extruder_pos);
  ExtraAxisPtr GetExtruder() const { return extra_axes_.empty() ? nullptr : extra_axes_.front(); }
  void AddExtraAxis(ExtraAxisPtr axis, double axis_pos);
  void RemoveExtraAxis(const ExtraAxisPtr& axis);
  // Three empty entries (x, y, z) followed by the extra axes.
  std::vector<ExtraAxisPtr> GetExtraAxes() const;
  // (print time, estimated print time, look-ahead queue empty)
  std::tuple<double, double, bool> CheckBusy(double eventtime);
  // (active, "print_time=... buffer_time=... print_stall=...")
  std::pair<bool, std::string> Stats(double eventtime) override;

  // configfile::StatusProvider
  value::Value GetStatus(double eventtime) override;
  // The status map before it is frozen into a value.
  value::Map StatusMap(double eventtime);

  // MoveToolHead
  const PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<ExtraAxisPtr>& MoveExtraAxes() const override { return extra_axes_; }
  std::string MoveKinematicsName() const override;

  // State, for the tests and the statistics.
  double PrintTime() const { return print_time_; }
  const std::string& SpecialQueuingState() const { return special_queuing_state_; }
  int PrintStall() const { return print_stall_; }
  double NeedCheckPause() const { return need_check_pause_; }
  bool CanPause() const { return can_pause_; }
  bool IsTimeCalculator() const { return is_time_calculator_; }
  const LookAheadQueue& Lookahead() const { return lookahead_; }

 private:
  ToolHead() = default;

  double EstimatedPrintTime(double eventtime) const;
  void CalcPrintTime();
  void ProcessLookahead(bool lazy);
  // Moves are being scheduled again: the special queuing state ends.
  void LeavePriming();
  void FlushLookahead(bool is_runout);
  void HandleStepFlush(double flush_time, double step_gen_time);
  void CheckPause();
  void CheckPrimingState(double eventtime);
  double PrimingHandler(double eventtime);
  std::pair<double, double> DripLoadTrapq(toolhead::Move move);
  // The kinematics' and the extra axes' checks of a move (which may lower its speed).
  common::Status CheckLimits(toolhead::Move& move);
  // Queues the move to newpos as the pieces between the points in split_points_.
  common::Status MoveInPieces(const std::vector<double>& newpos, double speed);
  void UpdateJunctionLimits();
  void RebuildExtraAxesStatus();
  void HandleShutdown();

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  // The primary microcontroller, whose estimated print time is the machine's present.
  configfile::ObjectPtr mcu_obj_;
  std::shared_ptr<motion_queuing::McuClock> mcu_;
  bool is_time_calculator_ = false;
  LookAheadQueue lookahead_;
  std::vector<double> commanded_pos_{0, 0, 0, 0};
  double min_cruise_ratio_ = 0;
  double square_corner_velocity_ = 0;
  // The speed and acceleration limits and what follows from them, as the moves read them.
  PlannerLimits limits_;
  double check_stall_time_ = 0;
  int print_stall_ = 0;
  bool can_pause_ = true;
  double need_check_pause_ = -1;
  double print_time_ = 0;
  std::string special_queuing_state_{kStateNeedPrime};
  reactor::TimerPtr priming_timer_;
  std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing_;
  chelper::Trapq trapq_;
  motion_queuing::TrapqAppendFn trapq_append_ = nullptr;
  std::vector<ExtraAxisPtr> extra_axes_;
  std::map<std::string, int> extra_axes_status_;
  kinematics::KinematicsPtr kin_;
  // The model's splitting of moves, when it has one; the points of the move being split,
  // kept from move to move.
  kinematics::MoveSplitter* splitter_ = nullptr;
  std::vector<kinematics::Waypoint> split_points_;
};

}  // namespace zelto::toolhead

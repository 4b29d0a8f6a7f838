// One planned tool-head motion. A move copies the tool head's limits when it is built,
// gets its junction limits when it is queued behind another move, and its trapezoid
// (start, cruise and end speed with the three phase durations) when a flush of the
// look-ahead queue releases it.
//
// All speeds in the planner are squared speeds (names ending in V2), in mm^2/s^2.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/toolhead/extra_axis.h"

namespace zelto::toolhead {

// The limits a move copies from its tool head at creation.
struct PlannerLimits {
  double max_velocity = 0;
  double max_accel = 0;
  double junction_deviation = 0;
  double mcr_pseudo_accel = 0;
};

// What a move needs of the tool head that creates it. The tool head implements it; the
// planner's tests and benchmark use small stand-ins.
class MoveToolHead {
 public:
  virtual ~MoveToolHead() = default;
  virtual PlannerLimits MoveLimits() const = 0;
  // The current extra axes; entry i drives coordinate i + 3.
  virtual const std::vector<ExtraAxisPtr>& MoveExtraAxes() const = 0;
  // The kinematics' type name, for the rejected-move log line.
  virtual std::string MoveKinematicsName() const = 0;
};

// The acceleration of an extruder-only move: effectively unlimited until the
// extruder's own check lowers it.
inline constexpr double kExtrudeOnlyAccel = 99999999.9;
inline constexpr double kNoJunctionLimitV2 = 999999999.9;

// The kinematics see a move through kinematics::Move.
class Move final : public kinematics::Move {
 public:
  using TimingCallback = std::function<void(double print_time)>;

  // The tool head that created the move; never null for a move built by NewMove.
  MoveToolHead* Toolhead = nullptr;
  // x, y, z, then one coordinate per extra axis; at least three entries.
  std::vector<double> StartPosV;
  // For an extruder-only move x, y, z equal the start's.
  std::vector<double> EndPosV;
  double Accel = 0;
  double JunctionDeviation = 0;
  // Called with the print time at which the move ends, when it is scheduled.
  std::vector<TimingCallback> TimingCallbacks;
  bool IsKinematicMove = true;
  std::vector<double> AxesDV;
  double MoveDV = 0;
  std::vector<double> AxesRV;
  double MinMoveT = 0;
  double MaxStartV2 = 0;
  double MaxCruiseV2 = 0;
  double DeltaV2 = 0;
  double NextJunctionV2 = kNoJunctionLimitV2;
  double MaxMcrStartV2 = 0;
  double McrDeltaV2 = 0;
  double StartV = 0, CruiseV = 0, EndV = 0;
  double AccelT = 0, CruiseT = 0, DecelT = 0;

  // Lowers the cruise speed to speed and the acceleration to accel (never raises).
  void LimitSpeed(double speed, double accel) override;
  void LimitNextJunctionSpeed(double speed);
  // Sets MaxStartV2 and MaxMcrStartV2 from the previous move.
  void CalcJunction(const Move& prev);
  // Fixes the trapezoid from squared start, cruise and end speeds.
  void SetJunction(double startV2, double cruiseV2, double endV2);

  // The kinematics' view of the move.
  gcode::Coord EndPos() const override;
  std::array<double, 4> AxesD() const override;
  double MoveD() const override { return MoveDV; }
  // The command error that rejects the move: msg (or "Move out of range") followed by
  // the end position.
  common::Error MoveError(std::optional<std::string_view> msg = std::nullopt) const override;
  // Logs the rejection and returns the command error "<msg>: x y z [e]".
  common::Error Error(std::string_view msg) const;

  // Total duration of the planned trapezoid.
  double MoveTime() const { return AccelT + CruiseT + DecelT; }
};

// Builds a move from start to end at the requested speed. The end must have at least as
// many coordinates as the start; a shorter end is completed with the start's
// coordinates (no motion on those), and lists shorter than x, y, z are completed with 0.
Move NewMove(MoveToolHead* toolhead, const std::vector<double>& start, const std::vector<double>& end, double speed);

}  // namespace zelto::toolhead

// The polar machine: the bed turns about the vertical axis through the origin, the arm
// moves the tool radially and Z is an ordinary linear axis. X and Y are homed together
// by homing the arm; the bed has no endstop and its homed angle is 0.
//
// Near the centre a modest tool speed turns the bed very fast: a line that passes the
// centre at distance p turns it at speed * p / r^2 where the tool is r from the centre.
// The bed's angular speed is capped (`max_angular_velocity`, by default as many bed steps
// a second as the arm makes at the tool head's top speed): a line near the centre runs
// as pieces, each at no less than half the speed its own distance from the centre
// allows, so only the part near the centre is slowed. On the centre
// itself the bed would have to turn at once; a move that starts there, ends there or
// passes within a micron of it runs instead radially onto a circle of a micron around
// the centre, along it while the bed turns to the new bearing, and radially off it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::polar {

// The distance from the origin to the straight XY segment from (x1, y1) to (x2, y2).
double DistanceToCenter(double x1, double y1, double x2, double y2);

// A move that comes closer to the centre than this runs around the centre on a circle of
// this radius (mm).
inline constexpr double kCentreCircle = 0.001;

class PolarKinematics final : public Kinematics, public MoveSplitter {
 public:
  static common::Result<std::shared_ptr<PolarKinematics>> New(const ToolHeadPtr& toolhead,
                                                               const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;
  void SplitMove(const Coord& start, const Coord& end, std::vector<Waypoint>& points) override;
  void MoveQueued() override;

 private:
  PolarKinematics() = default;
  common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail);
  // The highest speed at which a straight XY move from (x1, y1) to (x2, y2) keeps the bed
  // within its angular limit; infinite when the bed does not turn.
  double AngularSpeedCap(double x1, double y1, double x2, double y2) const;
  // The bed's angle where a move that starts at (x, y) leaves from.
  double BearingAt(double x, double y) const;
  // The points of a move that comes closer to the centre than kCentreCircle.
  void SplitAtCentre(const Coord& start, const Coord& end, double along_closest, std::vector<Waypoint>& points);
  // The points that let each piece of a line near the centre run as fast as its own
  // distance from the centre allows.
  void SplitNearCentre(const Coord& start, const Coord& end, std::vector<Waypoint>& points) const;

  std::vector<RailPtr> rails;  // arm, z
  std::vector<StepperPtr> steppers;
  std::string bedStepperName;
  double maxVelocity = 0, maxAccel = 0;
  double maxZVelocity = 0, maxZAccel = 0;
  double vRadMax = 0;  // rad/s
  StepperPtr bed;
  // The bed's angle while the tool stands on the centre after the queued moves, and what
  // it becomes once the move last split is queued.
  double centreAngle = 0, pendingCentreAngle = 0;
  std::pair<double, double> limitZ{1.0, -1.0};
  double limitXY2 = -1.0;
  Coord axesMin{}, axesMax{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "polar".
void Register();

}  // namespace zelto::kinematics::polar

// The polar machine: the bed turns about the vertical axis through the origin, the arm
// moves the tool radially and Z is an ordinary linear axis. X and Y are homed together
// by homing the arm; the bed has no endstop and its homed angle is 0.
//
// Near the centre a modest tool speed turns the bed very fast (speed / distance from
// the centre); `max_angular_velocity` caps that by lowering the speed of moves that
// pass close to the centre.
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

class PolarKinematics final : public Kinematics {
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

 private:
  PolarKinematics() = default;
  common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail);

  std::vector<RailPtr> rails;  // arm, z
  std::vector<StepperPtr> steppers;
  std::string bedStepperName;
  double maxVelocity = 0, maxAccel = 0;
  double maxZVelocity = 0, maxZAccel = 0;
  double vRadMax = 0;  // rad/s; 0: no cap
  std::pair<double, double> limitZ{1.0, -1.0};
  double limitXY2 = -1.0;
  Coord axesMin{}, axesMax{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "polar".
void Register();

}  // namespace zelto::kinematics::polar

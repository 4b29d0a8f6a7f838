// The CoreXY model: the steppers of the X rail follow X + Y, those of the Y rail X - Y,
// and Z has a rail of its own. Beyond the cartesian behaviour it homes diagonally on
// request (only the motor of the axis being homed turns) and offers probing moves that
// recognise 45-degree moves in which only one motor turns.
#pragma once

#include "motionhost/internal/kinematics/cartesian/cartesian.h"

namespace zelto::kinematics::corexy {

inline constexpr double kSqrt2 = 1.4142135623730951;

class CoreXYKinematics final : public cartesian::RailKinematics, public Prober {
 public:
  static common::Result<std::shared_ptr<CoreXYKinematics>> New(const ToolHeadPtr& toolhead,
                                                                const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  common::Result<bool> Probe(ProbingHomingState& homing_state, const OptCoord& target, std::optional<double> speed,
                             double retract_dist, std::optional<double> retract_speed) override;

 private:
  CoreXYKinematics() = default;
  ToolHeadPtr toolhead_;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "corexy".
void Register();

}  // namespace zelto::kinematics::corexy

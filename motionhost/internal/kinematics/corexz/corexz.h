// The CoreXZ model: the steppers of the X rail follow X + Z, those of the Z rail X - Z,
// and Y has a rail of its own. No diagonal homing and no probing moves.
#pragma once

#include "motionhost/internal/kinematics/cartesian/cartesian.h"

namespace zelto::kinematics::corexz {

class CoreXZKinematics final : public cartesian::RailKinematics {
 public:
  static common::Result<std::shared_ptr<CoreXZKinematics>> New(const ToolHeadPtr& toolhead,
                                                                const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;

 private:
  CoreXZKinematics() = default;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "corexz".
void Register();

}  // namespace zelto::kinematics::corexz

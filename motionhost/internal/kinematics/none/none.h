// The model of a machine without motion axes: every move is accepted, nothing is ever
// homed and the position computed from the steppers is always the origin.
#pragma once

#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::none {

class NoneKinematics final : public Kinematics {
 public:
  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

 private:
  Coord axes_minmax_{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "none".
void Register();

}  // namespace zelto::kinematics::none

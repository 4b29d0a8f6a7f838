/*
 * Builds the motion model shared by the hybrid CoreXY and CoreXZ machines, in which the X motor
 * also follows one other axis. New fills rails_ in the fixed order x, y, z, with an optional
 * second X carriage at index 3, and coupled_ holds the index of the axis mixed into X.
 * CalcPosition relies on those indices to turn motor positions back into axis positions. Load and
 * Register make the model available with y as the coupled axis.
 */
#include "motionhost/internal/kinematics/hybrid_corexy/hybrid_corexy.h"

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::hybrid_corexy {

common::Result<std::shared_ptr<HybridKinematics>> HybridKinematics::New(const ToolHeadPtr& toolhead,
                                                                         const configfile::ConfigWrapper& config,
                                                                         char coupled) {
  std::shared_ptr<HybridKinematics> k(new HybridKinematics());
  // An index into rails_, where 1 is y and 2 is z; a letter other than 'z' selects y.
  k->coupled_ = coupled == 'z' ? 2 : 1;
  k->rails_.push_back(TRY(stepper::NewRail(config.GetSection("stepper_x"))));
  k->rails_.push_back(TRY(stepper::LookupMultiRail(config.GetSection("stepper_y"))));
  k->rails_.push_back(TRY(stepper::LookupMultiRail(config.GetSection("stepper_z"))));
  // A move of the coupled axis turns the X motor too, so the coupled axis' endstop
  // must stop it as well.
  const auto& x_steppers = k->rails_[0]->GetSteppers();
  if (!x_steppers.empty()) cartesian::AddStepperToRailEndstop(k->rails_[k->coupled_], x_steppers.front());
  if (coupled == 'z') {
    k->rails_[0]->SetupItersolve([] { return chelper::CoreXZStepperAlloc('-'); });
  } else {
    k->rails_[0]->SetupItersolve([] { return chelper::CoreXYStepperAlloc('-'); });
  }
  k->rails_[1]->SetupItersolve([] { return chelper::CartesianStepperAlloc('y'); });
  k->rails_[2]->SetupItersolve([] { return chelper::CartesianStepperAlloc('z'); });
  const bool xz = coupled == 'z';
  // Comes after the rails have their step formulas, because the dual-carriage code wraps the
  // record a stepper holds at that moment.
  RETURN_IF_ERROR(k->SetupDualCarriage(
      config, toolhead, {{"x", "x"}}, std::string("x"),
      [xz](char) { return xz ? chelper::CoreXZStepperAlloc('+') : chelper::CoreXYStepperAlloc('+'); }, false));
  if (k->dc_module_) {
    // The second carriage's motor turns with the coupled axis as well.
    const auto& dc_steppers = k->rails_[3]->GetSteppers();
    if (!dc_steppers.empty()) cartesian::AddStepperToRailEndstop(k->rails_[k->coupled_], dc_steppers.front());
  }
  k->BindTrapq(toolhead);
  RETURN_IF_ERROR(k->ReadZLimitsAndReset(config, toolhead));
  return k;
}

std::vector<double> HybridKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const double a = RailPosition(stepper_positions, 0);
  const double y = RailPosition(stepper_positions, 1);
  const double z = RailPosition(stepper_positions, 2);
  const double coupled = coupled_ == 1 ? y : z;
  // The second carriage's motor is X + coupled axis.
  if (dc_module_) {
    // "carriage_1" is reported only when there are exactly two carriages, hence the null check
    // below.
    const value::Value status = dc_module_->GetStatus(0);
    const value::Value* c1 = status.AsMap().Find("carriage_1");
    if (c1 != nullptr && c1->IsText() && c1->AsText() == idex_modes::kPrimary) {
      // With the second motor at 60 and the coupled axis at 10, X is 50.
      return {RailPosition(stepper_positions, 3) - coupled, y, z};
    }
  }
  // The first motor holds X minus the coupled axis: a reading of 20 with the coupled axis at 10
  // means X is 30.
  return {a + coupled, y, z};
}

common::Status HybridKinematics::Home(HomingState& homing_state, bool) { return HomeAxes(homing_state); }

void HybridKinematics::UpdateLimits(int axis, std::pair<double, double> range) { limits_.UpdateLimits(axis, range); }

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(HybridKinematics::New(th, config, 'y'));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("hybrid_corexy", Load); }

}  // namespace zelto::kinematics::hybrid_corexy

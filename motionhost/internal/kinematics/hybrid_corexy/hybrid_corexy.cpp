#include "motionhost/internal/kinematics/hybrid_corexy/hybrid_corexy.h"

#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::hybrid_corexy {

common::Result<std::shared_ptr<HybridKinematics>> HybridKinematics::New(const ToolHeadPtr& toolhead,
                                                                         const configfile::ConfigWrapper& config,
                                                                         char coupled) {
  std::shared_ptr<HybridKinematics> k(new HybridKinematics());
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
  if (config.HasSection("dual_carriage")) {
    return common::Fail(errors::NewConfigError(std::string(cartesian::kDualCarriageUnsupported)));
  }
  k->BindTrapq(toolhead);
  RETURN_IF_ERROR(k->ReadZLimitsAndReset(config, toolhead));
  return k;
}

std::vector<double> HybridKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const double a = RailPosition(stepper_positions, 0);
  const double y = RailPosition(stepper_positions, 1);
  const double z = RailPosition(stepper_positions, 2);
  return {a + (coupled_ == 1 ? y : z), y, z};
}

common::Status HybridKinematics::Home(HomingState& homing_state, bool) {
  for (int axis : homing_state.GetAxes()) {
    if (axis < 0 || axis > 2) continue;
    RETURN_IF_ERROR(HomeAxis(homing_state, axis, rails_[static_cast<std::size_t>(axis)]));
  }
  return common::Ok();
}

void HybridKinematics::UpdateLimits(int axis, std::pair<double, double> range) { limits_.UpdateLimits(axis, range); }

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(HybridKinematics::New(th, config, 'y'));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("hybrid_corexy", Load); }

}  // namespace zelto::kinematics::hybrid_corexy

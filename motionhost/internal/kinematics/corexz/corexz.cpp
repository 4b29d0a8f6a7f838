/*
 * Drives X and Z with a coupled pair of rails and Y with its own. New loads the rails first,
 * records the steppers of rails 0 and 2 with each other's first endstop, picks the solvers, then
 * binds the queue and resets the limits. The base class supplies the move checks and axis ranges;
 * the code here adds the position arithmetic and plain one-by-one homing.
 */
#include "motionhost/internal/kinematics/corexz/corexz.h"

#include "motionhost/internal/chelper/handles.h"

namespace zelto::kinematics::corexz {

common::Result<std::shared_ptr<CoreXZKinematics>> CoreXZKinematics::New(const ToolHeadPtr& toolhead,
                                                                         const configfile::ConfigWrapper& config) {
  std::shared_ptr<CoreXZKinematics> k(new CoreXZKinematics());
  RETURN_IF_ERROR(k->LookupRails(config));
  // Both X-Z motors move the carriage along either axis, so each endstop of the pair
  // also records the other rail's steppers.
  for (const auto& s : k->rails_[0]->GetSteppers()) cartesian::AddStepperToRailEndstop(k->rails_[2], s);
  for (const auto& s : k->rails_[2]->GetSteppers()) cartesian::AddStepperToRailEndstop(k->rails_[0], s);
  k->rails_[0]->SetupItersolve([] { return chelper::CoreXZStepperAlloc('+'); });
  k->rails_[1]->SetupItersolve([] { return chelper::CartesianStepperAlloc('y'); });
  k->rails_[2]->SetupItersolve([] { return chelper::CoreXZStepperAlloc('-'); });
  k->BindTrapq(toolhead);
  RETURN_IF_ERROR(k->ReadZLimitsAndReset(config, toolhead));
  return k;
}

std::vector<double> CoreXZKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const double a = RailPosition(stepper_positions, 0);
  const double b = RailPosition(stepper_positions, 1);
  const double c = RailPosition(stepper_positions, 2);
  // Rail 0 holds X + Z and rail 2 holds X - Z: positions 14 and 6 give X = 10 and Z = 4.
  return {(a + c) * 0.5, b, (a - c) * 0.5};
}

// The diagonal flag is ignored; axes run in the order asked, and the first failure ends the run.
common::Status CoreXZKinematics::Home(HomingState& homing_state, bool) {
  for (int axis : homing_state.GetAxes()) {
    if (axis < 0 || axis > 2) continue;
    RETURN_IF_ERROR(HomeAxis(homing_state, axis, rails_[static_cast<std::size_t>(axis)]));
  }
  return common::Ok();
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(CoreXZKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("corexz", Load); }

}  // namespace zelto::kinematics::corexz

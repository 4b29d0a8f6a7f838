/*
 * Registers a factory under "none" whose model answers each kinematics call with a fixed result,
 * so no call changes its state.
 */
#include "motionhost/internal/kinematics/none/none.h"

namespace zelto::kinematics::none {

std::vector<double> NoneKinematics::CalcPosition(const std::map<std::string, double>&) { return {0, 0, 0}; }

common::Status NoneKinematics::CheckMove(Move&) { return common::Ok(); }

void NoneKinematics::ClearHomingState(std::string_view) {}

value::Map NoneKinematics::GetStatus(double) {
  value::Map status;
  status.Set("homed_axes", "");
  // Both limits come from the one zero-initialised coordinate, so the reported range has no width.
  status.Set("axis_minimum", CoordValue(axes_minmax_));
  status.Set("axis_maximum", CoordValue(axes_minmax_));
  return status;
}

std::vector<StepperPtr> NoneKinematics::GetSteppers() { return {}; }

common::Status NoneKinematics::Home(HomingState&, bool) { return common::Ok(); }

void NoneKinematics::SetPosition(const Coord&, std::string_view) {}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  // The converted tool head is dropped: the call matters only because its error, if it returns
  // one, ends Load.
  TRY(AsToolHead(config, toolhead));
  return std::make_shared<NoneKinematics>();
}

void Register() { kinematics::Register("none", Load); }

}  // namespace zelto::kinematics::none

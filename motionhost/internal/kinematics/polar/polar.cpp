#include "motionhost/internal/kinematics/polar/polar.h"

#include <cmath>

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_polar.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::polar {

using configfile::Above;
using configfile::Default;
using configfile::Max;

common::Result<std::shared_ptr<PolarKinematics>> PolarKinematics::New(const ToolHeadPtr& toolhead,
                                                                       const configfile::ConfigWrapper& config) {
  std::shared_ptr<PolarKinematics> k(new PolarKinematics());
  auto bed = TRY(stepper::PrinterStepper(config.GetSection("stepper_bed"), true));
  k->bedStepperName = bed->GetName();
  auto arm = TRY(stepper::NewRail(config.GetSection("stepper_arm")));
  auto z = TRY(stepper::LookupMultiRail(config.GetSection("stepper_z")));
  bed->SetupItersolve([] { return chelper::PolarStepperAlloc('a'); });
  arm->SetupItersolve([] { return chelper::PolarStepperAlloc('r'); });
  z->SetupItersolve([] { return chelper::CartesianStepperAlloc('z'); });
  k->rails = {arm, z};
  k->steppers.push_back(bed);
  for (const auto& rail : k->rails) {
    for (const auto& s : rail->GetSteppers()) k->steppers.push_back(s);
  }
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : k->steppers) s->SetTrapq(tq);

  std::tie(k->maxVelocity, k->maxAccel) = toolhead->GetMaxVelocity();
  k->maxZVelocity =
      TRY(config.GetFloat("max_z_velocity", Default(k->maxVelocity), Above(0.0), Max(k->maxVelocity)));
  k->maxZAccel = TRY(config.GetFloat("max_z_accel", Default(k->maxAccel), Above(0.0), Max(k->maxAccel)));
  if (config.GetFileConfig().HasOption(config.GetName(), "max_angular_velocity")) {
    return common::Fail(errors::NewConfigError(std::string(kAngularLimitUnsupported)));
  }
  k->limitZ = {1.0, -1.0};
  k->limitXY2 = -1.0;
  const double r = arm->PositionMax;
  k->axesMin = Coord{-r, -r, z->PositionMin, 0.};
  k->axesMax = Coord{r, r, z->PositionMax, 0.};
  return k;
}

std::vector<double> PolarKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  const auto get = [&](const std::string& name) {
    auto it = stepper_positions.find(name);
    return it == stepper_positions.end() ? 0.0 : it->second;
  };
  const double angle = get(bedStepperName);
  const double r = get(rails[0]->GetName());
  return {std::cos(angle) * r, std::sin(angle) * r, get(rails[1]->GetName())};
}

void PolarKinematics::SetPosition(const Coord& pos, std::string_view homing_axes) {
  for (const auto& s : steppers) s->SetPosition(pos.x, pos.y, pos.z);
  if (homing_axes.find('z') != std::string_view::npos) limitZ = rails[1]->GetRange();
  if (homing_axes.find('x') != std::string_view::npos && homing_axes.find('y') != std::string_view::npos) {
    const double r = rails[0]->PositionMax;
    limitXY2 = r * r;
  }
}

void PolarKinematics::ClearHomingState(std::string_view axes) {
  if (axes.find('x') != std::string_view::npos || axes.find('y') != std::string_view::npos) limitXY2 = -1.0;
  if (axes.find('z') != std::string_view::npos) limitZ = {1.0, -1.0};
}

common::Status PolarKinematics::HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) {
  const auto info = rail->GetHomingInfo();
  const auto [position_min, position_max] = rail->GetRange();
  OptCoord homepos;
  homepos.Set(axis, info.PositionEndstop);
  // The arm homes along +X, where the bed's angle is 0.
  if (axis == 0) homepos.Set(1, 0.0);
  OptCoord forcepos = homepos;
  forcepos.Set(axis, info.PositiveDir ? info.PositionEndstop - (info.PositionEndstop - position_min)
                                      : info.PositionEndstop + (position_max - info.PositionEndstop));
  return homing_state.HomeRails({rail}, forcepos, homepos);
}

common::Status PolarKinematics::Home(HomingState& homing_state, bool) {
  const auto axes = homing_state.GetAxes();
  bool home_xy = false, home_z = false;
  for (int a : axes) {
    if (a == 0 || a == 1) home_xy = true;
    if (a == 2) home_z = true;
  }
  // X and Y are one rail: homing either homes both.
  std::vector<int> updated;
  if (home_xy) updated = {0, 1};
  if (home_z) updated.push_back(2);
  if (auto* setter = dynamic_cast<homing::Homing*>(&homing_state)) setter->SetAxes(updated);
  if (home_xy) RETURN_IF_ERROR(HomeAxis(homing_state, 0, rails[0]));
  if (home_z) RETURN_IF_ERROR(HomeAxis(homing_state, 2, rails[1]));
  return common::Ok();
}

common::Status PolarKinematics::CheckMove(Move& move) {
  const Coord end = move.EndPos();
  const auto d = move.AxesD();
  const double xy2 = end.x * end.x + end.y * end.y;
  // Applies to every move, Z-only ones included: before homing any radius is too far.
  if (xy2 > limitXY2) {
    if (limitXY2 < 0) return common::Fail(move.MoveError(kMustHomeAxisFirst));
    return common::Fail(move.MoveError());
  }
  if (d[2] != 0.0) {
    if (end.z < limitZ.first || end.z > limitZ.second) {
      if (limitZ.first > limitZ.second) return common::Fail(move.MoveError(kMustHomeAxisFirst));
      return common::Fail(move.MoveError());
    }
    const double ratio = move.MoveD() / std::fabs(d[2]);
    move.LimitSpeed(maxZVelocity * ratio, maxZAccel * ratio);
  }
  return common::Ok();
}

value::Map PolarKinematics::GetStatus(double) {
  std::string homed;
  if (limitXY2 >= 0) homed += "xy";
  if (limitZ.first <= limitZ.second) homed += "z";
  value::Map status;
  status.Set("homed_axes", homed);
  status.Set("axis_minimum", CoordValue(axesMin));
  status.Set("axis_maximum", CoordValue(axesMax));
  return status;
}

std::vector<StepperPtr> PolarKinematics::GetSteppers() { return steppers; }

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(PolarKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("polar", Load); }

}  // namespace zelto::kinematics::polar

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
  k->vRadMax = TRY(config.GetFloat("max_angular_velocity", Default(0.0), Above(0.0)));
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
  if ((d[0] != 0.0 || d[1] != 0.0) && vRadMax != 0.0) {
    const double dist = DistanceToCenter(end.x - d[0], end.y - d[1], end.x, end.y);
    // At the closest point the bed turns at speed / dist: the speed that keeps it at
    // the cap there is vRadMax * dist, and the acceleration is lowered in proportion.
    // A segment through the centre itself has no finite cap and is left alone.
    const double capped = vRadMax * dist;
    if (dist > 0.0 && capped < maxVelocity) {
      const double ratio = capped / maxVelocity;
      move.LimitSpeed(maxVelocity * ratio, maxAccel * ratio);
    }
  }
  return common::Ok();
}

double DistanceToCenter(double x1, double y1, double x2, double y2) {
  const double ab_x = x2 - x1, ab_y = y2 - y1;
  const double dot = -x1 * ab_x - y1 * ab_y;
  if (dot <= 0.0) return std::sqrt(x1 * x1 + y1 * y1);
  const double ab_length = std::sqrt(ab_x * ab_x + ab_y * ab_y);
  if (dot >= ab_length * ab_length) return std::sqrt(x2 * x2 + y2 * y2);
  return std::fabs(x1 * ab_y - y1 * ab_x) / ab_length;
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

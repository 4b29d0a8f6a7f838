#include "motionhost/internal/kinematics/polar/polar.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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
  // Without a limit of its own the bed may step as fast as the arm does at the tool
  // head's top speed: a rate the board and the machine's drivers are set up for.
  // Unlimited, a line that passes a fraction of a millimetre from the centre asks the bed
  // for hundreds of thousands of steps a second, more than a board can give.
  const auto& arm_steppers = arm->GetSteppers();
  const double arm_step = arm_steppers.empty() ? 0.0 : arm_steppers.front()->GetStepDist();
  const double default_limit = arm_step > 0 ? k->maxVelocity * bed->GetStepDist() / arm_step : 0.0;
  k->vRadMax = TRY(config.GetFloat("max_angular_velocity", Default(default_limit), Above(0.0)));
  k->bed = bed;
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
  // On the centre the bed keeps its angle; elsewhere it took the position's bearing.
  centreAngle = pendingCentreAngle = bed->GetCommandedPosition();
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
  if (d[0] != 0.0 || d[1] != 0.0) {
    // The acceleration is lowered in proportion to the speed.
    const double cap = AngularSpeedCap(end.x - d[0], end.y - d[1], end.x, end.y);
    if (cap < maxVelocity) move.LimitSpeed(cap, maxAccel * cap / maxVelocity);
  }
  return common::Ok();
}

double PolarKinematics::AngularSpeedCap(double x1, double y1, double x2, double y2) const {
  // At speed v the bed turns at v * p / r^2, p the line's distance from the centre and r
  // the tool's; along the segment r is at least the segment's distance from the centre.
  const double len = std::hypot(x2 - x1, y2 - y1);
  const double p = std::fabs(x1 * (y2 - y1) - y1 * (x2 - x1)) / len;
  const double dist = DistanceToCenter(x1, y1, x2, y2);
  // A radial line does not turn the bed; one through the centre itself is radial on
  // each side (SplitMove sees to that), and the bed turns on the centre's circle.
  if (!(p > 0.0) || !(dist > 0.0)) return INFINITY;
  return vRadMax * dist * dist / p;
}

double PolarKinematics::BearingAt(double x, double y) const {
  if (std::hypot(x, y) < chelper::kPolarCentreRadius) return centreAngle;
  return std::atan2(y, x);
}

void PolarKinematics::SplitMove(const Coord& start, const Coord& end, std::vector<Waypoint>& points) {
  const double dx = end.x - start.x, dy = end.y - start.y;
  const double len2 = dx * dx + dy * dy;
  if (!(len2 > 0.0)) return;
  const double t = -(start.x * dx + start.y * dy) / len2;
  const double along = t > 0.0 ? std::min(t, 1.0) : 0.0;
  const double closest = std::hypot(start.x + along * dx, start.y + along * dy);
  if (closest < kCentreCircle) {
    SplitAtCentre(start, end, along, points);
  } else {
    pendingCentreAngle = centreAngle;
    SplitNearCentre(start, end, points);
  }
}

void PolarKinematics::MoveQueued() { centreAngle = pendingCentreAngle; }

void PolarKinematics::SplitAtCentre(const Coord& start, const Coord& end, double along_closest,
                                    std::vector<Waypoint>& points) {
  const double from = BearingAt(start.x, start.y);
  if (std::hypot(end.x, end.y) < chelper::kPolarCentreRadius) {
    // Onto the centre: a radial line, after which the bed stays at its bearing.
    pendingCentreAngle = from;
    return;
  }
  const double to = std::atan2(end.y, end.x);
  pendingCentreAngle = to;
  // The short way round; half a turn the way the line passes the centre.
  double turn = std::remainder(to - from, 2 * std::numbers::pi);
  const double side = start.x * end.y - start.y * end.x;
  if (std::fabs(turn) > std::numbers::pi - 1e-9) turn = side < 0 ? -std::numbers::pi : std::numbers::pi;
  // An eighth of a turn a chord keeps the circle's chords within 8% of its radius.
  const int chords = static_cast<int>(std::ceil(std::fabs(turn) / (std::numbers::pi / 4)));
  const double r = kCentreCircle;
  points.push_back({r * std::cos(from), r * std::sin(from), along_closest});
  for (int i = 1; i <= chords; ++i) {
    const double a = from + turn * i / chords;
    points.push_back({r * std::cos(a), r * std::sin(a), along_closest});
  }
  points.push_back({end.x, end.y, 1.0});
}

void PolarKinematics::SplitNearCentre(const Coord& start, const Coord& end, std::vector<Waypoint>& points) const {
  const double cap = AngularSpeedCap(start.x, start.y, end.x, end.y);
  if (!(cap < maxVelocity)) return;
  const double dx = end.x - start.x, dy = end.y - start.y;
  const double len = std::hypot(dx, dy);
  const double ux = dx / len, uy = dy / len;
  // Positions along the line, measured from its point closest to the centre.
  const double s_start = start.x * ux + start.y * uy, s_end = s_start + len;
  const double p = std::fabs(start.x * uy - start.y * ux);
  // Beyond r_free^2 = maxVelocity * p / vRadMax no piece needs slowing. Inward from there
  // each piece ends where r^2 has halved, so none runs at less than half the speed its
  // far end allows; the innermost spans the closest point, where r^2 <= 2 p^2. Cut k
  // lies where r^2 = r_free^2 / 2^k, on both sides of the closest point.
  const double free2 = maxVelocity * p / vRadMax;
  int rings = 0;
  while (free2 / std::ldexp(1.0, rings) > p * p) ++rings;
  const double fx = start.x - s_start * ux, fy = start.y - s_start * uy;  // the closest point
  const std::size_t first = points.size();
  const auto cut = [&](double at) {
    if (at > s_start && at < s_end) points.push_back({fx + at * ux, fy + at * uy, (at - s_start) / len});
  };
  for (int k = 0; k < rings; ++k) cut(-std::sqrt(free2 / std::ldexp(1.0, k) - p * p));
  for (int k = rings - 1; k >= 0; --k) cut(std::sqrt(free2 / std::ldexp(1.0, k) - p * p));
  if (points.size() > first) points.push_back({end.x, end.y, 1.0});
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

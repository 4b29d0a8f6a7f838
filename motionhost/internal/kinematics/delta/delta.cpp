/*
 * Builds the linear delta from its configuration, converts carriage heights to a tool position,
 * and supplies the reach and speed limits for the move check in TowerKinematics. New derives
 * everything in dependency order: rails, arms, towers, home position, Z limits, then the XY radii.
 * ReachLimit and LimitMove later only read those values, kept as squares so that moves are
 * compared without roots. GetCalibration hands the same geometry to the calibration record.
 */
#include "motionhost/internal/kinematics/delta/delta.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::delta {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Max;

// Degrees for towers a, b and c: a and b lie at negative Y, c on the positive Y axis.
constexpr double kDefaultAngles[3] = {210., 330., 90.};
// Extra steppers of one tower: sections stepper_a1 up to stepper_a98.
constexpr int kMaxExtraSteppers = 98;

}  // namespace

common::Result<std::shared_ptr<DeltaKinematics>> DeltaKinematics::New(const ToolHeadPtr& toolhead,
                                                                       const configfile::ConfigWrapper& config) {
  std::shared_ptr<DeltaKinematics> k(new DeltaKinematics());
  // Comes first because the arm and angle options are read from the returned sections, and the
  // endstops from the rails it fills.
  const auto sections = TRY(k->LookupTowerRails(config, false, kMaxExtraSteppers));

  std::tie(k->maxVelocity, k->maxAccel) = toolhead->GetMaxVelocity();
  k->maxZVelocity =
      TRY(config.GetFloat("max_z_velocity", Default(k->maxVelocity), Above(0.0), Max(k->maxVelocity)));
  k->maxZAccel = TRY(config.GetFloat("max_z_accel", Default(k->maxAccel), Above(0.0), Max(k->maxAccel)));
  k->radius = TRY(config.GetFloat("delta_radius", Above(0.0)));
  const double print_radius = TRY(config.GetFloat("print_radius", Default(k->radius), Above(0.0)));
  // Arms must be longer than the radius, which keeps the root in absEndstops real. Towers b and c
  // take a's length by default.
  k->armLengths[0] = TRY(sections[0].GetFloat("arm_length", Above(k->radius)));
  for (std::size_t i = 1; i < 3; ++i) {
    k->armLengths[i] = TRY(sections[i].GetFloat("arm_length", Default(k->armLengths[0]), Above(k->radius)));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    k->arm2[i] = k->armLengths[i] * k->armLengths[i];
    k->absEndstops[i] = k->rails[i]->PositionEndstop + std::sqrt(k->arm2[i] - k->radius * k->radius);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    k->angles[i] = TRY(sections[i].GetFloat("angle", Default(kDefaultAngles[i])));
    k->towers[i] = TowerPosition(k->radius, k->angles[i]);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const double a2 = k->arm2[i];
    const double tx = k->towers[i][0];
    const double ty = k->towers[i][1];
    // The callback captures plain copies of the three numbers, so it does not depend on the
    // lifetime of this object.
    k->rails[i]->SetupItersolve([a2, tx, ty] { return chelper::DeltaStepperAlloc(a2, tx, ty); });
  }
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : k->GetSteppers()) s->SetTrapq(tq);
  k->needHome = true;
  k->limitXY2 = -1.0;

  // With every carriage at its endstop height, the arms meet at the home position.
  auto home = CarriagesToCartesian(k->towers, k->arm2, k->absEndstops);
  if (!home) return common::Fail(errors::NewConfigError("delta home position: %w", home.error()));
  k->homePosition = {(*home)[0], (*home)[1], (*home)[2]};

  k->maxZ = std::numeric_limits<double>::infinity();
  // The lowest endstop bounds Z, since no carriage may have to go past its own.
  for (const auto& rail : k->rails) k->maxZ = std::min(k->maxZ, rail->PositionEndstop);
  k->minZ = TRY(config.GetFloat("minimum_z_position", Default(0.0), Max(k->maxZ)));
  k->limitZ = std::numeric_limits<double>::infinity();
  k->minArmLength = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < 3; ++i) {
    // The height of the arm's lower end when it hangs straight down from its carriage at the
    // endstop. With arm 250, radius 140 and endstop 300 this is 507.12 - 250 = 257.12; above it
    // the reachable radius can shrink.
    k->limitZ = std::min(k->limitZ, k->absEndstops[i] - k->armLengths[i]);
    k->minArmLength = std::min(k->minArmLength, k->armLengths[i]);
  }
  k->minArm2 = k->minArmLength * k->minArmLength;
  logging::Infof("Delta max build height %.2fmm (radius tapered above %.2fmm)", k->maxZ, k->limitZ);

  // Past these radii a single carriage step moves the effector 3, 6 or 12 times as far
  // horizontally as vertically; moves there are slowed, and the last one bounds the
  // build area.
  double half_min_step_dist = std::numeric_limits<double>::infinity();
  for (const auto& rail : k->rails) {
    half_min_step_dist = std::min(half_min_step_dist, 0.5 * rail->GetSteppers().front()->GetStepDist());
  }
  const double h = half_min_step_dist;
  const double L = k->minArmLength;
  const double R = k->radius;
  // An arm whose horizontal share is `ratio` times its vertical one spans ratio * L / sqrt(1 +
  // ratio^2), so the divisor must be 1 + ratio^2: 10, 37 and 145 for 3, 6 and 12. Subtracting R
  // leaves the distance from the centre on the side away from the tower. For L = 250, R = 140 and
  // a tiny step, the results are about 97.2, 106.6 and 109.1 mm.
  const auto ratio_to_xy = [&](double ratio, double divisor) {
    return h + ratio * std::sqrt(L * L / divisor - h * h) - R;
  };
  const double slow = ratio_to_xy(3., 10.), very_slow = ratio_to_xy(6., 37.);
  double build = std::min(print_radius, L - R);
  const double edge = ratio_to_xy(12., 145.);
  if (!(edge >= build)) build = edge;  // the smaller, or not a number when it is none
  // Arms barely longer than the radius leave these negative (squared, they would read as
  // a build area) or, with a step as long as the arm, not a number.
  if (!(build > 0.0 && slow >= 0.0 && very_slow >= 0.0 && std::isfinite(build + slow + very_slow))) {
    return common::Fail(errors::NewConfigError(
        "Options 'delta_radius' and 'arm_length' leave no build area: build radius %.2fmm, moves slowed past "
        "%.2fmm and %.2fmm",
        build, slow, very_slow));
  }
  k->slowXY2 = slow * slow;
  k->verySlowXY2 = very_slow * very_slow;
  k->maxXY2 = build * build;
  logging::Infof("Delta max build radius %.2fmm (moves slowed past %.2fmm and %.2fmm)", std::sqrt(k->maxXY2),
                 std::sqrt(k->slowXY2), std::sqrt(k->verySlowXY2));
  // Needs maxXY2, minZ and maxZ, so it follows their assignments.
  k->SetAxesLimits();
  // The empty axis string gives the rails a position without marking the machine as homed.
  k->SetPosition(Coord{0., 0., 0., 0.}, "");
  return k;
}

std::vector<double> DeltaKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  // Carriage heights whose spheres do not meet give three NaN values, not an error.
  auto pos = CarriagesToCartesian(towers, arm2, RailPositions(stepper_positions));
  return pos ? *pos : UnknownPosition();
}

value::Map DeltaKinematics::GetStatus(double eventtime) {
  value::Map status = TowerKinematics::GetStatus(eventtime);
  status.Set("cone_start_z", limitZ);
  return status;
}

common::Status DeltaKinematics::Home(HomingState& homing_state, bool) {
  // Homing starts from an assumed Z far below the bed, so that the move is long enough to reach
  // the endstops from anywhere. Arms of 250 and a build radius of 109.1 give -1.5 * 224.9, about
  // -337. The longest arm gives the longest travel.
  const double max_arm2 = std::max({arm2[0], arm2[1], arm2[2]});
  return HomeTowers(homing_state, -1.5 * std::sqrt(max_arm2 - maxXY2));
}

double DeltaKinematics::ReachLimit(double end_z) const {
  // Above the cone start the shortest arm, pulled up to its carriage's top, narrows
  // the reachable radius.
  if (end_z <= limitZ) return maxXY2;
  // `a` is the vertical share left to the shortest arm and `c` the radius it still allows.
  // Continuing the 257.12 example, z = 280 gives a = 227.12 and c = 140 - 104.5 = 35.5 mm, and z =
  // 300 gives c = 0. Higher up, c is negative and its square grows again, so CheckMove's separate
  // maxZ test is needed there.
  const double a = minArmLength - (end_z - limitZ);
  const double c = radius - std::sqrt(minArm2 - a * a);
  return std::min(maxXY2, c * c);
}

double DeltaKinematics::LimitMove(Move& move, double limit) {
  const Coord end = move.EndPos();
  const auto d = move.AxesD();
  if (d[2] != 0.0) {
    // Scales the Z limits to the whole path: a 5 mm move with 3 mm of Z may run at 5/3 of
    // maxZVelocity, which leaves Z itself exactly at its limit.
    const double ratio = move.MoveD() / std::fabs(d[2]);
    move.LimitSpeed(maxZVelocity * ratio, maxZAccel * ratio);
    limit = -1.0;
  }
  // The start point is recovered from the end. On a straight line the distance from the centre is
  // greatest at one of the two ends, so testing both covers the whole move.
  const double sx = end.x - d[0];
  const double sy = end.y - d[1];
  const double extreme_xy2 = std::max(end.y * end.y + end.x * end.x, sx * sx + sy * sy);
  if (extreme_xy2 > slowXY2) {
    const double factor = extreme_xy2 > verySlowXY2 ? 0.25 : 0.5;
    move.LimitSpeed(maxVelocity * factor, maxAccel * factor);
    limit = -1.0;
  }
  // The shortcut in CheckMove skips these speed limits too, so the returned radius must not reach
  // into the slowed zone. A move with Z or one touching that zone returns -1, which sends the next
  // move through the full check.
  return std::min(limit, slowXY2);
}

std::shared_ptr<DeltaCalibration> DeltaKinematics::GetCalibration() {
  Tower3 endstops{}, stepdists{};
  for (std::size_t i = 0; i < 3; ++i) {
    endstops[i] = rails[i]->PositionEndstop;
    // The first stepper of a rail stands for all of them, as in the step distance used for the
    // build radius.
    stepdists[i] = rails[i]->GetSteppers().front()->GetStepDist();
  }
  return NewDeltaCalibration(radius, angles, armLengths, endstops, stepdists);
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(DeltaKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("delta", Load); }

}  // namespace zelto::kinematics::delta

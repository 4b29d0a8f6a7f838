/*
 * Builds the rotary delta from its config sections and supplies the model's own parts of the tower
 * kinematics. New gives the calibration record and the stepper kernels the same geometry, then
 * runs the shoulder angles at the endstops back through that record to find the home position and
 * the build volume. ReachLimit reads the limits stored there, and CalcPosition uses the same
 * record to turn shoulder angles into a point.
 */
#include "motionhost/internal/kinematics/rotary_delta/rotary_delta.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "motionhost/internal/chelper/kin_rotary_delta.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::rotary_delta {

namespace {

using configfile::Above;
using configfile::Default;
using configfile::Max;

// Degrees, in section order. New converts to radians for the stepper kernels; the calibration
// record takes degrees.
constexpr double kDefaultAngles[3] = {30., 150., 270.};

}  // namespace

common::Result<std::shared_ptr<RotaryDeltaKinematics>> RotaryDeltaKinematics::New(
    const ToolHeadPtr& toolhead, const configfile::ConfigWrapper& config) {
  std::shared_ptr<RotaryDeltaKinematics> k(new RotaryDeltaKinematics());
  // One stepper an arm: no numbered sections.
  const auto sections = TRY(k->LookupTowerRails(config, true, 0));

  const double max_velocity = toolhead->GetMaxVelocity().first;
  k->maxZVelocity = TRY(config.GetFloat("max_z_velocity", Default(max_velocity), Above(0.0), Max(max_velocity)));
  const double shoulder_radius = TRY(config.GetFloat("shoulder_radius", Above(0.0)));
  const double shoulder_height = TRY(config.GetFloat("shoulder_height", Above(0.0)));
  Arm3 upper{}, lower{}, angles{}, endstops{}, stepdists{};
  // The first arm's length is required and read first, because it is the default for the other
  // two.
  upper[0] = TRY(sections[0].GetFloat("upper_arm_length", Above(0.0)));
  for (std::size_t i = 1; i < 3; ++i) upper[i] = TRY(sections[i].GetFloat("upper_arm_length", Default(upper[0]), Above(0.0)));
  lower[0] = TRY(sections[0].GetFloat("lower_arm_length", Above(0.0)));
  for (std::size_t i = 1; i < 3; ++i) lower[i] = TRY(sections[i].GetFloat("lower_arm_length", Default(lower[0]), Above(0.0)));
  for (std::size_t i = 0; i < 3; ++i) angles[i] = TRY(sections[i].GetFloat("angle", Default(kDefaultAngles[i])));
  for (std::size_t i = 0; i < 3; ++i) {
    endstops[i] = k->rails[i]->PositionEndstop;
    stepdists[i] = k->rails[i]->GetSteppers().front()->GetStepDist();
  }
  k->calibration = std::make_shared<RotaryDeltaCalibration>(shoulder_radius, shoulder_height, angles, upper, lower,
                                                            endstops, stepdists);
  for (std::size_t i = 0; i < 3; ++i) {
    const double angle = angles[i] * std::numbers::pi / 180.0;
    const double u = upper[i], l = lower[i];
    // The kernels must be in place before CalcPositionFromCoord below asks the rails for shoulder
    // angles.
    k->rails[i]->SetupItersolve([=] {
      return chelper::RotaryDeltaStepperAlloc(shoulder_radius, shoulder_height, angle, u, l);
    });
  }
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : k->GetSteppers()) s->SetTrapq(tq);
  k->needHome = true;
  k->limitXY2 = -1.0;

  Arm3 eangles{};
  for (std::size_t i = 0; i < 3; ++i) {
    eangles[i] = k->rails[i]->CalcPositionFromCoord(0., 0., endstops[i]);
    // Out of the arms' reach the shoulder angle is not a number: homing could never
    // end on the endstops.
    if (!std::isfinite(eangles[i])) {
      return common::Fail(errors::NewConfigError(
          "Option 'position_endstop' in section '%s' is out of the arms' reach: they cannot hold the effector "
          "%.3fmm high in the centre",
          k->rails[i]->GetName(), endstops[i]));
    }
  }
  // Three endstops at 100 give (0, 0, 100); unequal ones move home off the centre line, so x and y
  // come from the conversion too.
  auto home = TRY(k->calibration->ActuatorToCartesian(eangles));
  k->homePosition = {home[0], home[1], home[2]};
  k->maxZ = std::min({endstops[0], endstops[1], endstops[2]});
  k->minZ = TRY(config.GetFloat("minimum_z_position", Default(0.0), Max(k->maxZ)));
  // With shoulder radius 33, upper arms of 75 and lower arms of 250, reach_out is 108 and reach_in
  // 217: the build radius is 108 and maxXY2 11664.
  const double reach_out = std::min({shoulder_radius + upper[0], shoulder_radius + upper[1], shoulder_radius + upper[2]});
  const double reach_in = std::min({lower[0], lower[1], lower[2]}) - shoulder_radius;
  const double build = std::min(reach_out, reach_in);
  // The sign must be checked before squaring: a lower arm of 20 with a shoulder radius of 33 gives
  // -13, which would square to a plausible 169. The negated form also rejects NaN.
  if (!(build > 0.0 && std::isfinite(build))) {
    return common::Fail(errors::NewConfigError(
        "Options 'shoulder_radius' and 'lower_arm_length' leave no build area: build radius %.2fmm", build));
  }
  k->maxXY2 = build * build;
  k->limitZ = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < 3; ++i) {
    // The height at which a lower arm hangs straight down from its elbow in the endstop pose, the
    // lowest of the three. An elbow at 328 with a lower arm of 250 gives 78.
    k->limitZ = std::min(k->limitZ, k->calibration->ElbowCoord(i, eangles[i])[2] - lower[i]);
  }
  logging::Infof("Delta max build height %.2fmm (radius tapered above %.2fmm)", k->maxZ, k->limitZ);
  k->SetAxesLimits();
  k->SetPosition(Coord{0., 0., 0., 0.}, "");
  return k;
}

std::vector<double> RotaryDeltaKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  // Angles with no solution give the unknown position, as the return type carries no error.
  auto pos = calibration->ActuatorToCartesian(RailPositions(stepper_positions));
  return pos ? *pos : delta::UnknownPosition();
}

common::Status RotaryDeltaKinematics::Home(HomingState& homing_state, bool) { return HomeTowers(homing_state, -1.0); }

double RotaryDeltaKinematics::ReachLimit(double end_z) const {
  // Near the top the arms fold in: the radius left is at most the height left.
  if (end_z <= limitZ) return maxXY2;
  // Squared like maxXY2: with maxZ at 100 and limitZ at 78, an end height of 95 leaves 25, a
  // radius of 5.
  return std::min(maxXY2, (maxZ - end_z) * (maxZ - end_z));
}

// The reach depends on the end height, so the limit is passed on only for a move without Z; any Z
// part returns -1, which is below every squared radius.
double RotaryDeltaKinematics::LimitMove(Move& move, double limit) {
  if (move.AxesD()[2] == 0.0) return limit;
  // The speed is capped, not scaled by the Z share; the acceleration stays.
  move.LimitSpeed(maxZVelocity, std::numeric_limits<double>::infinity());
  return -1.0;
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  auto k = TRY(RotaryDeltaKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("rotary_delta", Load); }

}  // namespace zelto::kinematics::rotary_delta

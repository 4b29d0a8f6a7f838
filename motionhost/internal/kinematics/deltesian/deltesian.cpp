/*
 * Drives a machine whose left and right carriages set X and Z together through two fixed-length
 * arms, while a third rail moves Y directly. New derives the X range from the arms first, then the
 * Z range at the edges of that X range, then the X distances past which moves are slowed.
 * ActuatorToCartesian is the forward conversion, used for the home height and for CalcPosition;
 * PillarsZMax gives the ceiling at one X and serves both New and CheckMove. Homed flags are kept
 * per axis, but Home treats X and Z as one unit.
 */
#include "motionhost/internal/kinematics/deltesian/deltesian.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_deltesian.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::deltesian {

using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

namespace {

common::Result<RailPtr> CarriageRail(const configfile::ConfigWrapper& section, std::optional<double> default_endstop) {
  auto rail = TRY(stepper::NewGenericPrinterRail(section, false, default_endstop, false));
  RETURN_IF_ERROR(rail->AddStepperFromConfig(section));
  return rail;
}

}  // namespace

common::Result<std::shared_ptr<DeltesianKinematics>> DeltesianKinematics::New(
    const ToolHeadPtr& toolhead, const configfile::ConfigWrapper& config) {
  std::shared_ptr<DeltesianKinematics> k(new DeltesianKinematics());
  const auto left = config.GetSection("stepper_left");
  const auto right = config.GetSection("stepper_right");
  k->rails.push_back(TRY(CarriageRail(left, std::nullopt)));
  // The left rail must already be in place, since its endstop is the right one's default. Later
  // code relies on the order left, right, Y.
  k->rails.push_back(TRY(CarriageRail(right, k->rails[0]->PositionEndstop)));
  k->rails.push_back(TRY(stepper::LookupMultiRail(config.GetSection("stepper_y"))));

  k->armX[0] = TRY(left.GetFloat("arm_x_length", Above(0.0)));
  k->armX[1] = TRY(right.GetFloat("arm_x_length", Default(k->armX[0]), Above(0.0)));
  // An arm longer than its horizontal offset at the centre keeps the roots for the endstop heights
  // real.
  const double arm0 = TRY(left.GetFloat("arm_length", Above(k->armX[0])));
  const double arm1 = TRY(right.GetFloat("arm_length", Default(arm0), Above(k->armX[1])));
  k->arm2 = {arm0 * arm0, arm1 * arm1};

  const double a20 = k->arm2[0], a21 = k->arm2[1];
  // X is measured from a line between the columns: the left one lies at negative X, the right one
  // at positive X.
  const double ax0 = -k->armX[0], ax1 = k->armX[1];
  k->rails[0]->SetupItersolve([a20, ax0] { return chelper::DeltesianStepperAlloc(a20, ax0); });
  k->rails[1]->SetupItersolve([a21, ax1] { return chelper::DeltesianStepperAlloc(a21, ax1); });
  k->rails[2]->SetupItersolve([] { return chelper::CartesianStepperAlloc('y'); });
  const chelper::Trapq tq = toolhead->GetTrapq();
  for (const auto& s : k->GetSteppers()) s->SetTrapq(tq);

  // Keep both arms at least min_angle off vertical and within their columns.
  const double min_angle = TRY(config.GetFloat("min_angle", Default(5.0), Min(0.0), Max(90.0)));
  const double cos_angle = std::cos(min_angle * std::numbers::pi / 180.0);
  // At tool position x the right arm spans armX[1] - x sideways, so it limits the negative end,
  // and the left arm limits the positive end. The span may be at most cos(min_angle) times the
  // arm. With arms of 250, offsets of 140 and 5 degrees this is 249.05 - 140 = 109.05, rounded
  // down to 109.
  const double x_kin_min = -std::floor(std::min(k->armX[0], cos_angle * arm1 - k->armX[1]));
  const double x_kin_max = std::floor(std::min(k->armX[1], cos_angle * arm0 - k->armX[0]));
  // print_width is centred on zero, so it may be at most twice the shorter side: a range of -109
  // to 90 allows 180, not 199. A side with no room makes its term zero or negative and fails the
  // next test.
  const double x_kin_range = std::min({x_kin_max - x_kin_min, 2 * x_kin_max, -2 * x_kin_min});
  if (!(x_kin_range > 0.0 && std::isfinite(x_kin_range))) {
    return common::Fail(errors::NewConfigError(
        "Options 'arm_length', 'arm_x_length' and 'min_angle' leave no X range: %.2fmm to %.2fmm",
        x_kin_min + 0.0, x_kin_max + 0.0));  // + 0.0: a zero prints without a sign
  }
  const double print_width = TRY(config.GetFloat("print_width", Default(0.0), Min(0.0), Max(x_kin_range)));
  // A width of 0 keeps the full range, which can be lopsided when the arms differ.
  k->limits[0] = print_width != 0.0 ? std::pair{-print_width / 2, print_width / 2} : std::pair{x_kin_min, x_kin_max};
  k->limits[1] = k->rails[2]->GetRange();

  for (std::size_t i = 0; i < 2; ++i) {
    // Carriage height with the tool at x = 0 and at endstop height: 300 + sqrt(62500 - 19600) =
    // 507.12 for the example arms.
    k->absEndstop[i] = std::sqrt(k->arm2[i] - k->armX[i] * k->armX[i]) + k->rails[i]->PositionEndstop;
  }
  k->homeZ = k->ActuatorToCartesian(k->absEndstop[0], k->absEndstop[1]).second;
  // As x grows, the left carriage's ceiling rises and the right one's falls, so the lowest ceiling
  // of the range is at one of its edges. With the numbers above it is 507.12 - sqrt(62500 - 31 *
  // 31) = 259.05 at x = -109, against 300 at the centre.
  const double z_max = std::min(k->PillarsZMax(k->limits[0].first), k->PillarsZMax(k->limits[0].second));
  const double z_min = TRY(config.GetFloat("minimum_z_position", Default(0.0), Max(z_max)));
  // Written as a negation so that a NaN height, for which every ordering test is false, is refused
  // too.
  if (!(z_min < z_max && std::isfinite(z_max))) {
    return common::Fail(errors::NewConfigError(
        "Options 'position_endstop', 'arm_length' and 'arm_x_length' leave no Z range: the carriages hold the "
        "tool at most %.2fmm high at the X range's edges, 'minimum_z_position' is %.2fmm",
        z_max, z_min));
  }
  k->limits[2] = {z_min, z_max};

  const double slow_ratio = TRY(config.GetFloat("slow_ratio", Default(3.0), Min(0.0)));
  if (slow_ratio > 0) {
    const double r2 = slow_ratio * slow_ratio;
    double slow_x = INFINITY, very_slow_x = INFINITY;
    for (std::size_t i = 0; i < 2; ++i) {
      // An arm whose horizontal share is r times its vertical one spans arm * sqrt(r^2 / (1 +
      // r^2)); the second threshold uses sqrt(2) * r instead. For r = 3, arm 250 and offset 140
      // they are 237.17 - 140 = 97.17 and 243.33 - 140 = 103.33. The smaller value of the two arms
      // counts.
      slow_x = std::min(slow_x, std::sqrt(r2 * k->arm2[i] / (1 + r2)) - k->armX[i]);
      very_slow_x = std::min(very_slow_x, std::sqrt(2 * r2 * k->arm2[i] / (1 + 2 * r2)) - k->armX[i]);
    }
    // Squared, a negative threshold would read as a zone the arms' slope does not give.
    if (!(slow_x > 0.0 && very_slow_x > 0.0)) {
      return common::Fail(errors::NewConfigError(
          "Option 'slow_ratio' in section 'printer' would slow every X move: the arms are flatter than it "
          "everywhere (moves slowed past %.2fmm and %.2fmm); lower it, or set 0 to slow no move",
          slow_x, very_slow_x));
    }
    k->slowX2 = slow_x * slow_x;
    k->verySlowX2 = very_slow_x * very_slow_x;
    logging::Infof("Deltesian kinematics: moves slowed past %.2fmm and %.2fmm", std::sqrt(k->slowX2),
                   std::sqrt(k->verySlowX2));
  }

  std::tie(k->maxVelocity, k->maxAccel) = toolhead->GetMaxVelocity();
  k->maxZVelocity =
      TRY(config.GetFloat("max_z_velocity", Default(k->maxVelocity), Above(0.0), Max(k->maxVelocity)));
  k->maxZAccel = TRY(config.GetFloat("max_z_accel", Default(k->maxAccel), Above(0.0), Max(k->maxAccel)));
  k->axesMin = Coord{k->limits[0].first, k->limits[1].first, k->limits[2].first, 0.};
  k->axesMax = Coord{k->limits[0].second, k->limits[1].second, k->limits[2].second, 0.};
  // Positions the rails without marking any axis as homed; it needs the finished rails but none of
  // the limits.
  k->SetPosition(Coord{0., 0., 0., 0.}, "");
  return k;
}

// Intersects two circles centred on the carriages. xt runs from the left carriage along the line
// joining them, zt at right angles to it, and the signs below turn both back into X and Z so that
// the point under the carriages is chosen. Both carriages at 507.12 with the example arms give
// pivots = 280, xt = 140, zt = 207.12, hence x = 0 and z = 300. Carriages too far apart for the
// arms give NaN.
std::pair<double, double> DeltesianKinematics::ActuatorToCartesian(double left, double right) const {
  const double dx = armX[0] + armX[1];
  const double dz = right - left;
  const double pivots = std::sqrt(dx * dx + dz * dz);
  const double xt = (arm2[0] + pivots * pivots - arm2[1]) / (2 * pivots);
  const double zt = std::sqrt(arm2[0] - xt * xt);
  const double x = xt * dx / pivots + zt * dz / pivots - armX[0];
  const double z = left + xt * dz / pivots - zt * dx / pivots;
  return {x, z};
}

double DeltesianKinematics::PillarsZMax(double x) const {
  // The tool height at which the left carriage would be at its endstop; the next line does the
  // same on the right. The lower one wins, because that carriage arrives first.
  const double l = absEndstop[0] - std::sqrt(arm2[0] - (x + armX[0]) * (x + armX[0]));
  const double r = absEndstop[1] - std::sqrt(arm2[1] - (armX[1] - x) * (armX[1] - x));
  return std::min(l, r);
}

std::vector<double> DeltesianKinematics::CalcPosition(const std::map<std::string, double>& stepper_positions) {
  double sp[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto it = stepper_positions.find(rails[i]->GetName());
    // A rail missing from the map counts as being at 0.
    sp[i] = it == stepper_positions.end() ? 0.0 : it->second;
  }
  const auto [x, z] = ActuatorToCartesian(sp[0], sp[1]);
  return {x, sp[2], z};
}

common::Status DeltesianKinematics::CheckMove(Move& move) {
  // A copy, because the Z ceiling may be raised for this one move.
  auto lim = limits;
  const Coord end = move.EndPos();
  const auto d = move.AxesD();
  // The way back to the endstops after homing passes outside the range.
  const bool homing_move = end.x == 0.0 && end.z == homeZ && d[1] == 0.0;
  // limits[2] holds the ceiling of the range's edges, but nearer the centre the tool may go
  // higher. With the example numbers, z = 280 at x = 0 exceeds 259.05 yet passes, since the
  // ceiling there is 300.
  if (!homing_move && end.z > lim[2].second) lim[2].second = PillarsZMax(end.x);
  const double end_axes[3] = {end.x, end.y, end.z};
  for (std::size_t i = 0; i < 3; ++i) {
    // An axis that stays put needs no homing, so a pure Y move works while X and Z are unhomed.
    // The homed test comes before the range test because limits mean nothing until the position is
    // known.
    if (d[i] == 0.0) continue;
    if (!homedAxis[i]) return common::Fail(move.MoveError(kMustHomeAxisFirst));
    if (!homing_move && (end_axes[i] < lim[i].first || end_axes[i] > lim[i].second)) {
      return common::Fail(move.MoveError());
    }
  }
  if (d[2] != 0.0) {
    // Dividing by the Z share makes the limits apply to Z alone: 5 mm of travel with 3 mm of Z may
    // run at 5/3 of maxZVelocity.
    const double ratio = move.MoveD() / std::fabs(d[2]);
    move.LimitSpeed(maxZVelocity * ratio, maxZAccel * ratio);
  }
  if (d[0] != 0.0 && slowX2 != 0.0 && verySlowX2 != 0.0) {
    const double sx = end.x - d[0];
    // The end further from the centre decides, so a move coming back from the edge is slowed as
    // well. With thresholds of 97.17 and 103.33, a move from x = -100 to 0 runs at half speed and
    // one from x = -105 at a quarter.
    const double x2 = std::max(sx * sx, end.x * end.x);
    if (x2 > verySlowX2) {
      move.LimitSpeed(maxVelocity * 0.25, maxAccel * 0.25);
    } else if (x2 > slowX2) {
      move.LimitSpeed(maxVelocity * 0.5, maxAccel * 0.5);
    }
  }
  return common::Ok();
}

void DeltesianKinematics::SetPosition(const Coord& pos, std::string_view homing_axes) {
  for (const auto& rail : rails) rail->SetPosition(pos.x, pos.y, pos.z);
  for (std::size_t i = 0; i < 3; ++i) {
    // Adds to the homed flags only: axes that are not named keep their state, and an empty string
    // changes nothing.
    if (homing_axes.find("xyz"[i]) != std::string_view::npos) homedAxis[i] = true;
  }
}

void DeltesianKinematics::ClearHomingState(std::string_view axes) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (axes.find("xyz"[i]) != std::string_view::npos) homedAxis[i] = false;
  }
}

value::Map DeltesianKinematics::GetStatus(double) {
  std::string homed;
  for (std::size_t i = 0; i < 3; ++i) {
    if (homedAxis[i]) homed.push_back("xyz"[i]);
  }
  value::Map status;
  status.Set("homed_axes", homed);
  status.Set("axis_minimum", CoordValue(axesMin));
  status.Set("axis_maximum", CoordValue(axesMax));
  return status;
}

std::vector<StepperPtr> DeltesianKinematics::GetSteppers() {
  std::vector<StepperPtr> out;
  for (const auto& rail : rails) {
    for (const auto& s : rail->GetSteppers()) out.push_back(s);
  }
  return out;
}

common::Status DeltesianKinematics::Home(HomingState& homing_state, bool) {
  bool home_xz = false, home_y = false;
  for (int a : homing_state.GetAxes()) {
    if (a == 0 || a == 2) home_xz = true;
    if (a == 1) home_y = true;
  }
  // X and Z are one pair of carriages: homing either homes and reports both.
  std::vector<int> force_axes;
  // Lists the axes really affected, so a request for X alone reports 0 and 2, and one for X and Y
  // reports all three. The list is handed over before any rail moves.
  if (home_xz) force_axes = {0, 2};
  if (home_y) force_axes = home_xz ? std::vector<int>{0, 1, 2} : std::vector<int>{1};
  if (auto* setter = dynamic_cast<homing::Homing*>(&homing_state)) setter->SetAxes(force_axes);
  OptCoord homepos;
  if (home_xz) {
    homepos.X = 0.0;
    homepos.Z = homeZ;
    OptCoord forcepos = homepos;
    // The assumed start lies below the bed by one and a half times the larger vertical arm share
    // at the centre, -310.7 for the example arms, so the carriages have enough travel to find
    // their endstops.
    forcepos.Z = -1.5 * std::sqrt(std::max(arm2[0] - armX[0] * armX[0], arm2[1] - armX[1] * armX[1]));
    // A failure here returns before Y is touched.
    RETURN_IF_ERROR(homing_state.HomeRails({rails[0], rails[1]}, forcepos, homepos));
  }
  if (home_y) {
    const auto info = rails[2]->GetHomingInfo();
    const auto p = AxisHomingPositions(1, rails[2]->GetRange(), info.PositionEndstop, info.PositiveDir);
    // Y homes after the carriages, and homepos still carries their X and Z if they were homed in
    // this call; otherwise those two stay unset.
    homepos.Y = p.movepos.Y;
    OptCoord forcepos = homepos;
    forcepos.Y = p.forcepos.Y;
    RETURN_IF_ERROR(homing_state.HomeRails({rails[2]}, forcepos, homepos));
  }
  return common::Ok();
}

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead) {
  auto th = TRY(AsToolHead(config, toolhead));
  // An error from the build goes back to the caller here, so the returned pointer refers to a
  // fully configured model.
  auto k = TRY(DeltesianKinematics::New(th, config));
  return KinematicsPtr(k);
}

void Register() { kinematics::Register("deltesian", Load); }

}  // namespace zelto::kinematics::deltesian

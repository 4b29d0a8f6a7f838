/*
 * Converts between tool positions, shoulder angles and step offsets from the endstops for a delta
 * with three rotating arms. The constructor turns each endstop height into a shoulder angle, the
 * zero that both directions share. CalcStablePosition goes from a coordinate to offsets, and
 * GetPositionFromStable goes back by way of ActuatorToCartesian. To try another geometry, a caller
 * alters the map from CoordinateDescentParams and passes it to NewCalibration, which leaves the
 * present object as it is.
 */
#include "motionhost/internal/kinematics/rotary_delta/calibration.h"

#include <cmath>
#include <numbers>

#include "motionhost/internal/chelper/kin_rotary_delta.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::kinematics::rotary_delta {

namespace {
constexpr char kArmLetters[3] = {'a', 'b', 'c'};
std::string Key(const char* prefix, std::size_t arm) { return std::string(prefix) + kArmLetters[arm]; }
}  // namespace

RotaryDeltaCalibration::RotaryDeltaCalibration(double shoulder_radius, double shoulder_height, const Arm3& angles_,
                                               const Arm3& upper_arms, const Arm3& lower_arms,
                                               const Arm3& endstops_, const Arm3& stepdists_)
    : shoulderRadius(shoulder_radius),
      shoulderHeight(shoulder_height),
      angles(angles_),
      upperArms(upper_arms),
      lowerArms(lower_arms),
      endstops(endstops_),
      stepdists(stepdists_) {
  for (std::size_t i = 0; i < 3; ++i) {
    auto sk = chelper::RotaryDeltaStepperAlloc(shoulderRadius, shoulderHeight, angles[i] * std::numbers::pi / 180.0,
                                               upperArms[i], lowerArms[i]);
    // An endstop is given as the tool's height on the centre line; solving for (0, 0, height)
    // yields the arm's angle there.
    absEndstops[i] = sk ? chelper::ItersolveCalcPositionFromCoord(sk, 0., 0., endstops[i]) : NAN;
    // Added even when the allocation failed, so that index i stays arm i.
    sks.push_back(sk);
  }
}

RotaryDeltaCalibration::~RotaryDeltaCalibration() { Free(); }

void RotaryDeltaCalibration::Free() {
  // The vector is emptied afterwards, so a second call finds nothing to release.
  for (auto& sk : sks) sk.Free();
  sks.clear();
}

std::array<double, 3> RotaryDeltaCalibration::ElbowCoord(std::size_t i, double s) const {
  const double a = angles[i] * std::numbers::pi / 180.0;
  // With a shoulder radius of 30, an upper arm of 100 and s = 0, the elbow is 130 from the centre
  // at shoulder height; a small positive s raises it.
  const double r = shoulderRadius + std::cos(s) * upperArms[i];
  return {std::cos(a) * r, std::sin(a) * r, shoulderHeight + std::sin(s) * upperArms[i]};
}

common::Result<std::vector<double>> RotaryDeltaCalibration::ActuatorToCartesian(const Arm3& shoulder) const {
  std::vector<mathutil::Vec3> elbows;
  std::vector<double> r2;
  for (std::size_t i = 0; i < 3; ++i) {
    elbows.push_back(ElbowCoord(i, shoulder[i]));
    r2.push_back(lowerArms[i] * lowerArms[i]);
  }
  // The tool lies where three spheres meet, centred on the elbows with the lower arms as radii.
  // Angles that give no solution return the error.
  auto p = mathutil::Trilateration(elbows, r2);
  if (!p) return std::unexpected(p.error());
  return std::vector<double>{(*p)[0], (*p)[1], (*p)[2]};
}

std::array<double, 3> RotaryDeltaCalibration::CalcStablePosition(const std::vector<double>& coord) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < sks.size() && i < 3; ++i) {
    const double angle = chelper::ItersolveCalcPositionFromCoord(sks[i], coord[0], coord[1], coord[2]);
    // Offsets grow as the angle falls below the endstop's: endstop 1.0, angle 0.8 and step 0.01
    // give 20.
    out[i] = (absEndstops[i] - angle) / stepdists[i];
  }
  return out;
}

std::pair<std::vector<std::string>, std::map<std::string, double>> RotaryDeltaCalibration::CoordinateDescentParams(
    bool extended) const {
  std::vector<std::string> adj = {"shoulder_height", "endstop_a", "endstop_b", "endstop_c"};
  // angle_c stays fixed as the reference, since turning all three arms equally only rotates the
  // model about Z.
  if (extended) adj.insert(adj.end(), {"shoulder_radius", "angle_a", "angle_b"});
  std::map<std::string, double> params{{"shoulder_radius", shoulderRadius}, {"shoulder_height", shoulderHeight}};
  for (std::size_t i = 0; i < 3; ++i) {
    params[Key("angle_", i)] = angles[i];
    params[Key("upper_arm_", i)] = upperArms[i];
    params[Key("lower_arm_", i)] = lowerArms[i];
    params[Key("endstop_", i)] = endstops[i];
    params[Key("stepdist_", i)] = stepdists[i];
  }
  return {adj, params};
}

common::Result<std::vector<double>> RotaryDeltaCalibration::GetPositionFromStable(
    const std::array<double, 3>& stable) const {
  Arm3 shoulder{};
  // Inverts CalcStablePosition: 1.0 - 20 * 0.01 gives 0.8 again.
  for (std::size_t i = 0; i < 3; ++i) shoulder[i] = absEndstops[i] - stable[i] * stepdists[i];
  return ActuatorToCartesian(shoulder);
}

std::shared_ptr<RotaryDeltaCalibration> RotaryDeltaCalibration::NewCalibration(
    const std::map<std::string, double>& params) const {
  const auto get = [&](const std::string& key) {
    auto it = params.find(key);
    // A missing key reads as 0 without an error, so names must match those CoordinateDescentParams
    // writes.
    return it == params.end() ? 0.0 : it->second;
  };
  Arm3 a, u, l, e, s;
  for (std::size_t i = 0; i < 3; ++i) {
    a[i] = get(Key("angle_", i));
    u[i] = get(Key("upper_arm_", i));
    l[i] = get(Key("lower_arm_", i));
    e[i] = get(Key("endstop_", i));
    s[i] = get(Key("stepdist_", i));
  }
  // The constructor solves the endstop angles anew, so the same offsets can give another position
  // under the new geometry.
  return std::make_shared<RotaryDeltaCalibration>(get("shoulder_radius"), get("shoulder_height"), a, u, l, e, s);
}

}  // namespace zelto::kinematics::rotary_delta

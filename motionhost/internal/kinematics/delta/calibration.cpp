/*
 * Turns a delta's tower geometry into stable positions and back, and flattens the geometry into a
 * name-keyed map from which a changed copy can be built. The constructor derives towers and
 * absEndstops from the raw parameters, and both conversions read those derived fields. A parameter
 * search therefore edits the map and builds a new object through NewCalibration; assigning to a
 * raw field alone would leave the derived ones stale.
 */
#include "motionhost/internal/kinematics/delta/calibration.h"

#include <cmath>
#include <numbers>

#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::kinematics::delta {

namespace {
constexpr char kTowerLetters[3] = {'a', 'b', 'c'};

std::string Key(const char* prefix, int tower) { return std::string(prefix) + kTowerLetters[tower]; }
}  // namespace

std::array<double, 2> TowerPosition(double radius, double angle) {
  const double theta = angle * std::numbers::pi / 180.0;
  return {std::cos(theta) * radius, std::sin(theta) * radius};
}

// Each carriage is the centre of a sphere whose radius is its arm, and the effector sits where the
// three surfaces meet. The radii go in squared, as arm2 holds them, and a failed intersection is
// passed on as the error.
common::Result<std::vector<double>> CarriagesToCartesian(const std::array<std::array<double, 2>, 3>& towers,
                                                         const Tower3& arm2, const Tower3& heights) {
  std::vector<mathutil::Vec3> centres;
  for (std::size_t i = 0; i < 3; ++i) centres.push_back({towers[i][0], towers[i][1], heights[i]});
  auto p = mathutil::Trilateration(centres, {arm2[0], arm2[1], arm2[2]});
  if (!p) return std::unexpected(p.error());
  return std::vector<double>{(*p)[0], (*p)[1], (*p)[2]};
}

DeltaCalibrationParams::DeltaCalibrationParams(double radius_, const Tower3& angles_, const Tower3& arms_,
                                               const Tower3& endstops_, const Tower3& stepdists_)
    : radius(radius_), angles(angles_), arms(arms_), endstops(endstops_), stepdists(stepdists_) {
  for (std::size_t i = 0; i < 3; ++i) {
    towers[i] = TowerPosition(radius, angles[i]);
    // Carriage height when the effector is at the centre and at endstop height: arm 250, radius
    // 140 and endstop 300 give 300 + sqrt(62500 - 19600) = 507.12. An arm shorter than the radius
    // makes it NaN.
    absEndstops[i] = endstops[i] + std::sqrt(arms[i] * arms[i] - radius * radius);
  }
}

std::shared_ptr<DeltaCalibrationParams> NewDeltaCalibration(double radius, const Tower3& angles, const Tower3& arms,
                                                            const Tower3& endstops, const Tower3& stepdists) {
  return std::make_shared<DeltaCalibrationParams>(radius, angles, arms, endstops, stepdists);
}

std::array<double, 3> DeltaCalibrationParams::CalcStablePosition(const std::vector<double>& coord) {
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double dx = towers[i][0] - coord[0];
    const double dy = towers[i][1] - coord[1];
    // The arm's vertical share plus the tool's Z is the carriage height. With the 507.12 example,
    // the point (0, 0, 299) gives h = 506.12, so the carriage is 1 mm, or 100 steps of 0.01, below
    // its endstop.
    const double h = std::sqrt(arms[i] * arms[i] - dx * dx - dy * dy) + coord[2];
    out[i] = (absEndstops[i] - h) / stepdists[i];
  }
  return out;
}

std::pair<std::vector<std::string>, std::map<std::string, double>> DeltaCalibrationParams::CoordinateDescentParams(
    bool extended) {
  // The angle of tower c stays: it fixes the frame the other two are measured in.
  std::vector<std::string> adj = {"radius", "angle_a", "angle_b", "endstop_a", "endstop_b", "endstop_c"};
  if (extended) {
    for (int i = 0; i < 3; ++i) adj.push_back(Key("arm_", i));
  }
  // The map holds all 13 values, including step distances that adj does not name, because
  // NewCalibration rebuilds the record from the map alone.
  std::map<std::string, double> params{{"radius", radius}};
  for (int i = 0; i < 3; ++i) {
    const auto t = static_cast<std::size_t>(i);
    params[Key("angle_", i)] = angles[t];
    params[Key("arm_", i)] = arms[t];
    params[Key("endstop_", i)] = endstops[t];
    params[Key("stepdist_", i)] = stepdists[t];
  }
  return {adj, params};
}

common::Result<std::vector<double>> DeltaCalibrationParams::GetPositionFromStable(
    const std::array<double, 3>& stable) {
  Tower3 heights, arm2;
  for (std::size_t i = 0; i < 3; ++i) {
    heights[i] = absEndstops[i] - stable[i] * stepdists[i];
    arm2[i] = arms[i] * arms[i];
  }
  return CarriagesToCartesian(towers, arm2, heights);
}

std::shared_ptr<DeltaCalibration> DeltaCalibrationParams::NewCalibration(const std::map<std::string, double>& params) {
  const auto get = [&](const std::string& key) {
    auto it = params.find(key);
    // A missing key reads as 0 without an error: a map with only a positive radius gives zero arms
    // and so NaN in absEndstops.
    return it == params.end() ? 0.0 : it->second;
  };
  Tower3 a, r, e, s;
  for (int i = 0; i < 3; ++i) {
    const auto t = static_cast<std::size_t>(i);
    a[t] = get(Key("angle_", i));
    r[t] = get(Key("arm_", i));
    e[t] = get(Key("endstop_", i));
    s[t] = get(Key("stepdist_", i));
  }
  return NewDeltaCalibration(get("radius"), a, r, e, s);
}

}  // namespace zelto::kinematics::delta

// A snapshot of a linear delta's geometry in the form the delta calibration refines:
// tower radius, angles, arms, endstops and step distances, with the conversion between
// cartesian points and stable positions (each carriage's distance below its endstop in
// steps, which stays put while the geometry parameters change).
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::delta {

using Tower3 = std::array<double, 3>;

// The (x, y) of a tower at `angle` degrees, `radius` from the centre.
std::array<double, 2> TowerPosition(double radius, double angle);

// The cartesian point at which arms of lengths sqrt(arm2[i]) from carriages at
// `heights` above `towers` meet: the point below the carriages.
common::Result<std::vector<double>> CarriagesToCartesian(const std::array<std::array<double, 2>, 3>& towers,
                                                         const Tower3& arm2, const Tower3& heights);

class DeltaCalibrationParams final : public DeltaCalibration {
 public:
  DeltaCalibrationParams(double radius, const Tower3& angles, const Tower3& arms, const Tower3& endstops,
                         const Tower3& stepdists);

  std::array<double, 3> CalcStablePosition(const std::vector<double>& coord) override;
  std::pair<std::vector<std::string>, std::map<std::string, double>> CoordinateDescentParams(
      bool extended) override;
  common::Result<std::vector<double>> GetPositionFromStable(const std::array<double, 3>& stable) override;
  std::shared_ptr<DeltaCalibration> NewCalibration(const std::map<std::string, double>& params) override;

  double radius;
  Tower3 angles, arms, endstops, stepdists;
  std::array<std::array<double, 2>, 3> towers;
  Tower3 absEndstops;
};

std::shared_ptr<DeltaCalibrationParams> NewDeltaCalibration(double radius, const Tower3& angles, const Tower3& arms,
                                                            const Tower3& endstops, const Tower3& stepdists);

}  // namespace zelto::kinematics::delta

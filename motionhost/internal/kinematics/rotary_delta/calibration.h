// The geometry of a rotary delta as its calibration sees it: shoulder radius and
// height, arm angles, upper and lower arms, endstops and step distances, with the
// conversions between shoulder angles, stable positions and cartesian points. Stable
// positions go through one arm kinematics record per arm, owned by the record.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"

namespace zelto::kinematics::rotary_delta {

using Arm3 = std::array<double, 3>;

class RotaryDeltaCalibration {
 public:
  RotaryDeltaCalibration(double shoulder_radius, double shoulder_height, const Arm3& angles, const Arm3& upper_arms,
                         const Arm3& lower_arms, const Arm3& endstops, const Arm3& stepdists);
  ~RotaryDeltaCalibration();
  RotaryDeltaCalibration(const RotaryDeltaCalibration&) = delete;
  RotaryDeltaCalibration& operator=(const RotaryDeltaCalibration&) = delete;

  std::array<double, 3> CalcStablePosition(const std::vector<double>& coord);
  std::pair<std::vector<std::string>, std::map<std::string, double>> CoordinateDescentParams(bool extended) const;
  // Releases the conversion records; a second call does nothing.
  void Free();
  common::Result<std::vector<double>> GetPositionFromStable(const std::array<double, 3>& stable) const;
  std::shared_ptr<RotaryDeltaCalibration> NewCalibration(const std::map<std::string, double>& params) const;

  // The elbow of arm i at shoulder angle s (radians).
  std::array<double, 3> ElbowCoord(std::size_t i, double s) const;
  // The effector below the three elbows at these shoulder angles.
  common::Result<std::vector<double>> ActuatorToCartesian(const Arm3& angles) const;

  std::size_t Handles() const { return sks.size(); }
  const Arm3& AbsEndstops() const { return absEndstops; }

  double shoulderRadius, shoulderHeight;
  Arm3 angles, upperArms, lowerArms, endstops, stepdists;

 private:
  std::vector<chelper::StepperKinematics> sks;
  Arm3 absEndstops{};
};

}  // namespace zelto::kinematics::rotary_delta

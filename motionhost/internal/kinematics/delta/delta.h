// The linear delta: three vertical towers around the machine centre, each with one
// carriage joined to the effector by arms of fixed length. Carriage heights become the
// tool position by intersecting the three arm spheres; moves are checked against the
// reachable volume (a cylinder narrowing into a cone near the top) and slowed near the
// edge of the build area, where one step of a carriage moves the effector furthest.
// The three towers always home together.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/delta/calibration.h"
#include "motionhost/internal/kinematics/delta/towers.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::delta {

class DeltaKinematics final : public TowerKinematics, public DeltaCalibrationProvider {
 public:
  static common::Result<std::shared_ptr<DeltaKinematics>> New(const ToolHeadPtr& toolhead,
                                                               const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  // The shared status and "cone_start_z".
  value::Map GetStatus(double eventtime) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  std::shared_ptr<DeltaCalibration> GetCalibration() override;

  double SlowXY2() const { return slowXY2; }
  double VerySlowXY2() const { return verySlowXY2; }

 private:
  DeltaKinematics() = default;
  double ReachLimit(double end_z) const override;
  double LimitMove(Move& move, double limit) override;

  double maxVelocity = 0, maxAccel = 0;
  double maxZVelocity = 0, maxZAccel = 0;
  double radius = 0;
  Tower3 armLengths{}, arm2{}, angles{};
  std::array<std::array<double, 2>, 3> towers{};
  Tower3 absEndstops{};
  double minArmLength = 0, minArm2 = 0;
  double slowXY2 = 0, verySlowXY2 = 0;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "delta".
void Register();

}  // namespace zelto::kinematics::delta

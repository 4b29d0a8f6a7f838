// The rotary delta: three shoulders on a fixed platform around the centre, each turned
// by a stepper (positions in radians), swing upper arms in vertical planes through the
// centre; lower arms join the elbows to the effector. Structured like the linear delta
// (joint homing, the home-position exception, the move-check shortcut) with its own
// build volume and no slow zones. The calibration record here is not the linear
// delta's: the delta calibration does not take this model.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/delta/towers.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/kinematics/rotary_delta/calibration.h"

namespace zelto::kinematics::rotary_delta {

class RotaryDeltaKinematics final : public delta::TowerKinematics {
 public:
  static common::Result<std::shared_ptr<RotaryDeltaKinematics>> New(const ToolHeadPtr& toolhead,
                                                                     const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;

  // The model's own record, not a copy.
  const std::shared_ptr<RotaryDeltaCalibration>& GetCalibration() const { return calibration; }

 private:
  RotaryDeltaKinematics() = default;
  double ReachLimit(double end_z) const override;
  double LimitMove(Move& move, double limit) override;

  double maxZVelocity = 0;
  std::shared_ptr<RotaryDeltaCalibration> calibration;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "rotary_delta".
void Register();

}  // namespace zelto::kinematics::rotary_delta

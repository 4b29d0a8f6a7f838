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
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/kinematics/rotary_delta/calibration.h"

namespace zelto::kinematics::rotary_delta {

class RotaryDeltaKinematics final : public Kinematics {
 public:
  static common::Result<std::shared_ptr<RotaryDeltaKinematics>> New(const ToolHeadPtr& toolhead,
                                                                     const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  // The model's own record, not a copy.
  const std::shared_ptr<RotaryDeltaCalibration>& GetCalibration() const { return calibration; }
  const std::array<double, 3>& HomePosition() const { return homePosition; }
  double LimitZ() const { return limitZ; }
  double MaxXY2() const { return maxXY2; }

 private:
  RotaryDeltaKinematics() = default;

  std::vector<RailPtr> rails;
  double maxZVelocity = 0;
  std::shared_ptr<RotaryDeltaCalibration> calibration;
  bool needHome = true;
  double limitXY2 = -1;
  std::array<double, 3> homePosition{};
  double maxZ = 0, minZ = 0, maxXY2 = 0, limitZ = 0;
  Coord axesMin{}, axesMax{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "rotary_delta".
void Register();

}  // namespace zelto::kinematics::rotary_delta

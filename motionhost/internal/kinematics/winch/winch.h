// The cable robot: the tool hangs from three or more cables, each wound by one stepper
// from a fixed anchor, so a stepper's position is the length of its cable. There are no
// endstops and no limits: homing declares the current position the origin.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/kinematics.h"

namespace zelto::kinematics::winch {

class WinchKinematics final : public Kinematics {
 public:
  static common::Result<std::shared_ptr<WinchKinematics>> New(const ToolHeadPtr& toolhead,
                                                               const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  const std::vector<std::array<double, 3>>& Anchors() const { return anchors; }

 private:
  WinchKinematics() = default;

  std::vector<StepperPtr> steppers;
  std::vector<std::string> stepperNames;
  std::vector<std::array<double, 3>> anchors;
  Coord axesMin{}, axesMax{};
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "winch".
void Register();

}  // namespace zelto::kinematics::winch

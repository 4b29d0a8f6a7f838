// The cartesian model: X, Y and Z each driven by a rail of its own. Also the home of
// `RailKinematics`, the rail-per-axis bookkeeping (rails of stepper_x, stepper_y and
// stepper_z, axis ranges, the move check with the Z speed limit, per-axis homing) that
// the CoreXY and CoreXZ models share.
//
// Dual carriages are not available yet: a `[dual_carriage]` section is refused with a
// configuration error instead of being ignored.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::cartesian {

inline constexpr std::string_view kDualCarriageUnsupported =
    "Section 'dual_carriage' is not supported: this build has no dual-carriage kinematics";

// What the rail-per-axis models have in common. Rails are X, Y, Z in that order.
class RailKinematics : public Kinematics {
 public:
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  // One homing move of one rail toward its endstop.
  common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail);

  const std::vector<RailPtr>& Rails() const { return rails_; }
  const AxisLimits& Limits() const { return limits_; }
  double MaxZVelocity() const { return max_z_velocity_; }
  double MaxZAccel() const { return max_z_accel_; }

 protected:
  // The rails of stepper_x, stepper_y and stepper_z, appended in that order.
  common::Status LookupRails(const configfile::ConfigWrapper& config);
  // Every stepper of every rail onto the tool head's trapezoid queue.
  void BindTrapq(const ToolHeadPtr& toolhead);
  // max_z_velocity and max_z_accel (defaults and maxima: the tool head's limits); then
  // every axis unhomed, with the reported ranges taken from the three rails.
  common::Status ReadZLimitsAndReset(const configfile::ConfigWrapper& config, const ToolHeadPtr& toolhead);
  // The position of rail i in the map, 0 when its name is missing.
  double RailPosition(const std::map<std::string, double>& stepper_positions, std::size_t i) const;

  std::vector<RailPtr> rails_;
  double max_z_velocity_ = 0;
  double max_z_accel_ = 0;
  AxisLimits limits_;
};

// Shares the stepper with the rail's first endstop when that endstop records extra
// steppers; otherwise nothing happens.
void AddStepperToRailEndstop(const RailPtr& rail, const StepperPtr& stepper);

class CartKinematics final : public RailKinematics, public LimitUpdater {
 public:
  static common::Result<std::shared_ptr<CartKinematics>> New(const ToolHeadPtr& toolhead,
                                                              const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void UpdateLimits(int axis, std::pair<double, double> range) override;

  // -1: no dual carriage (the only form this build supports).
  int DualCarriageAxis() const { return dual_carriage_axis_; }

 private:
  CartKinematics() = default;
  configfile::Printer* printer_ = nullptr;
  int dual_carriage_axis_ = -1;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "cartesian".
void Register();

}  // namespace zelto::kinematics::cartesian

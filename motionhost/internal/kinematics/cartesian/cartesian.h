// The cartesian model: X, Y and Z each driven by a rail of its own. Also the home of
// `RailKinematics`, the rail-per-axis bookkeeping (rails of stepper_x, stepper_y and
// stepper_z, axis ranges, the move check with the Z speed limit, per-axis homing) that
// the CoreXY and CoreXZ models share.
//
// A second carriage on X or Y (`[dual_carriage]`) is run by the dual-carriage
// controller (idex_modes); the rail-per-axis models share its set-up here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/stepper/rail.h"

namespace zelto::kinematics::cartesian {

// What the rail-per-axis models have in common. Rails are X, Y, Z in that order.
class RailKinematics : public Kinematics, public idex_modes::AxisHomer {
 public:
  common::Status CheckMove(Move& move) override;
  void ClearHomingState(std::string_view axes) override;
  value::Map GetStatus(double eventtime) override;
  std::vector<StepperPtr> GetSteppers() override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;

  // One homing move of one rail toward its endstop.
  common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) override;

  // -1 without a second carriage, else the axis it shares (0 X, 1 Y).
  int DualCarriageAxis() const { return dual_carriage_axis_; }
  // The controller of the two carriages; null without a second carriage.
  const std::shared_ptr<idex_modes::DualCarriages>& DualCarriageModule() const { return dc_module_; }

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
  // With a `[dual_carriage]` section: its rail as the fourth, driven by `alloc` (given
  // the shared axis' letter), and the
  // controller over it and the rail of the shared axis. `axes` maps the `axis` option's
  // choices to axis indexes; `default_axis` is used when the option is absent (none:
  // the option is required).
  common::Status SetupDualCarriage(const configfile::ConfigWrapper& config, const ToolHeadPtr& toolhead,
                                   const std::map<std::string, std::string>& axes,
                                   std::optional<std::string> default_axis,
                                   const std::function<chelper::StepperKinematics(char)>& alloc, bool multi_rail);
  // The rail that drives the axis now: the primary carriage on the shared axis.
  RailPtr AxisRail(int axis) const;
  // Homes each asked axis, the shared one through the controller.
  common::Status HomeAxes(HomingState& homing_state);

  std::vector<RailPtr> rails_;
  int dual_carriage_axis_ = -1;
  std::shared_ptr<idex_modes::DualCarriages> dc_module_;
  double max_z_velocity_ = 0;
  double max_z_accel_ = 0;
  AxisLimits limits_;
};

// (max_z_velocity, max_z_accel) of the `[printer]` section: above 0, at most (and by
// default) the tool head's maximum velocity and acceleration.
common::Result<std::pair<double, double>> ReadZLimits(const configfile::ConfigWrapper& config,
                                                      const ToolHeadPtr& toolhead);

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


 private:
  CartKinematics() = default;
  configfile::Printer* printer_ = nullptr;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "cartesian".
void Register();

}  // namespace zelto::kinematics::cartesian

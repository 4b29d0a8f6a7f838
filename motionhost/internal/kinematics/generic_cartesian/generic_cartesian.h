// The generic cartesian model ("generic_cartesian"): a machine described by named
// carriages (one per axis, optional dual carriages on X and Y, extra endstops) and by
// steppers that each drive a fixed weighted sum of carriages. The weights form a
// matrix, one row per stepper and a column per axis; the model proves at load, before
// homing and after SET_STEPPER_CARRIAGES that it lets all three axes move
// independently (in every combination of active dual carriages), turns stepper
// positions back into a tool-head position with its pseudo-inverse, homes each axis
// through its primary carriage or the dual-carriage controller, and checks every move
// against the homed ranges.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/kinematics/generic_cartesian/carriages.h"
#include "motionhost/internal/kinematics/generic_cartesian/kinematic_stepper.h"
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::kinematics::generic_cartesian {

inline constexpr std::string_view kDependentAxes =
    "Verify configured stepper(s) and their 'carriages' specifications, the current configuration does not allow "
    "independent movements of all printer axes.";

class GenericCartesianKinematics final : public Kinematics, public LimitUpdater, public idex_modes::AxisHomer {
 public:
  static common::Result<std::shared_ptr<GenericCartesianKinematics>> New(const ToolHeadPtr& toolhead,
                                                                          const configfile::ConfigWrapper& config);

  std::vector<double> CalcPosition(const std::map<std::string, double>& stepper_positions) override;
  common::Status CheckMove(Move& move) override { return limits_.CheckMove(move); }
  void ClearHomingState(std::string_view axes) override { limits_.ClearHomingState(axes); }
  value::Map GetStatus(double) override { return limits_.GetStatus(); }
  std::vector<StepperPtr> GetSteppers() override;
  common::Status Home(HomingState& homing_state, bool diagonal) override;
  void SetPosition(const Coord& pos, std::string_view homing_axes) override;
  void UpdateLimits(int axis, std::pair<double, double> range) override { limits_.UpdateLimits(axis, range); }
  common::Status HomeAxis(HomingState& homing_state, int axis, const RailPtr& rail) override;

  common::Status CmdSetStepperCarriages(gcode::GCodeCommand& gcmd);

  // The matrix (a row per stepper, in section order) and the offsets that the
  // dual-carriage transforms add: stepper i stands at row_i · position + b_i.
  std::pair<mathutil::Matrix, std::vector<double>> GetKinematicsCoeffs() const;
  // The `report` error when the matrix has rank below 3.
  common::Status CheckKinematics(const ReportFunc& report) const;

  const std::vector<KinematicStepperPtr>& KinSteppers() const { return kin_steppers_; }
  const std::shared_ptr<idex_modes::DualCarriages>& DCModule() const { return dc_module_; }

 private:
  GenericCartesianKinematics() = default;
  common::Status LoadKinematics(const configfile::ConfigWrapper& config);
  common::Status CheckCarriagesReferences() const;
  common::Status CheckMultiMCUHoming() const;
  common::Status SetupDualCarriages(const ToolHeadPtr& toolhead);
  // Runs the check with each combination of carriages active: every pair gives its
  // first (when present) and then its second (when present) as a choice.
  common::Status CheckCombinations(const std::vector<std::pair<CarriagePtr, CarriagePtr>>& pairs, const Coord& pos,
                                   const ReportFunc& report);
  bool IsDCAxis(int axis) const;

  configfile::Printer* printer_ = nullptr;
  // The view the model was built with (the registry's "toolhead" need not offer it).
  ToolHeadPtr toolhead_;
  CarriageTable carriages_;
  CarriageTable all_carriages_;
  std::vector<CarriagePtr> carriage_order_;
  std::vector<CarriagePtr> all_carriage_order_;
  std::vector<std::shared_ptr<MainCarriage>> primary_carriages_;
  std::vector<std::shared_ptr<DualCarriage>> dc_carriages_;
  std::vector<KinematicStepperPtr> kin_steppers_;
  std::shared_ptr<idex_modes::DualCarriages> dc_module_;
  AxisLimits limits_;
};

common::Result<KinematicsPtr> Load(const configfile::ConfigWrapper& config, const configfile::ObjectPtr& toolhead);
// Registers the model as "generic_cartesian".
void Register();

}  // namespace zelto::kinematics::generic_cartesian

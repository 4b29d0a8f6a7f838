// The printer object "force_move": every stepper by name, a low-level move of one
// stepper that bypasses the kinematics, and the commands STEPPER_BUZZ (always),
// FORCE_MOVE and SET_KINEMATIC_POSITION (with enable_force_move).
//
// Everything runs on the reactor thread.
#pragma once

#include <map>
#include <memory>
#include <numbers>
#include <string>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::force_move {

// One degree, and four degrees per second, for steppers in radians.
inline constexpr double BuzzRadiansDistance = std::numbers::pi / 180.;
inline constexpr double BuzzRadiansVelocity = 4. * BuzzRadiansDistance;

// What force move needs of the "toolhead" object beyond the stepper-enable view.
class ToolheadInterface : public stepper_enable::ToolheadInterface {
 public:
  virtual gcode::Coord GetPosition() = 0;
  // Raises (common::Raise) on failure.
  virtual void SetPosition(const gcode::Coord& pos, std::string_view homing_axes) = 0;
};

// The timing of a forced move of a signed distance.
struct MoveTime {
  double axis_r = 1;
  double accel_t = 0;
  double cruise_t = 0;
  double cruise_v = 0;
};
MoveTime CalcMoveTime(double dist, double speed, double accel);

// The letters x, y, z (in that order, each once) that occur in the text.
std::string AxesFromString(std::string_view text);

class ForceMove final : public configfile::PrinterObject, public stepper::StepperRegistrar {
 public:
  static common::Result<std::shared_ptr<ForceMove>> New(const configfile::ConfigWrapper& config);
  ~ForceMove() override;

  // stepper::StepperRegistrar
  common::Status RegisterStepper(const configfile::ConfigWrapper& config,
                                 const std::shared_ptr<stepper::MCUStepper>& stepper) override;
  common::Result<std::shared_ptr<stepper::MCUStepper>> LookupStepper(const std::string& name) const;
  common::Status ManualMove(stepper::MCUStepper& stepper, double dist, double speed, double accel = 0.);
  // "ForceMove(steppers=%d)"
  std::string String() const;

  common::Status CmdStepperBuzz(gcode::GCodeCommand& gcmd);
  common::Status CmdForceMove(gcode::GCodeCommand& gcmd);
  common::Status CmdSetKinematicPosition(gcode::GCodeCommand& gcmd);

 private:
  explicit ForceMove(configfile::Printer* printer) : printer_(printer) {}
  common::Result<std::shared_ptr<ToolheadInterface>> LookupToolhead() const;
  common::Result<stepper_enable::PrinterStepperEnable*> LookupStepperEnable() const;

  configfile::Printer* printer_;
  std::map<std::string, std::shared_ptr<stepper::MCUStepper>> steppers_;
  std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing_;
  chelper::Trapq trapq_;
  motion_queuing::TrapqAppendFn trapq_append_ = nullptr;
  chelper::StepperKinematics stepper_kinematics_;
  bool enable_force_move_ = false;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "force_move".
void Register();

}  // namespace zelto::force_move

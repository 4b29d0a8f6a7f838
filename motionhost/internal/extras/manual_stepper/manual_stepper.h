// A stepper that belongs to no kinematic axis ([manual_stepper NAME]): it has its own
// move queue and one-axis kinematics, runs timed moves in step with the tool head's
// print time, can home or probe against its endstop, and can be attached to the tool
// head as an extra G-code axis (a letter such as A) so that ordinary G-code moves drive
// it with X, Y and Z. MANUAL_STEPPER STEPPER=NAME controls it.
//
// Everything runs on the reactor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/toolhead/extra_axis.h"
#include "motionhost/internal/toolhead/trapq_owner.h"

namespace zelto::extras::manual_stepper {

class ManualStepper final : public configfile::PrinterObject,
                            public toolhead::ExtraAxis,
                            public toolhead::TrapqOwner,
                            public gcode_move::AxisGcodeIDProvider,
                            public homing::HomingToolHead,
                            public std::enable_shared_from_this<ManualStepper> {
 public:
  static common::Result<std::shared_ptr<ManualStepper>> New(const configfile::ConfigWrapper& config);

  common::Status CmdManualStepper(gcode::GCodeCommand& gcmd);
  common::Status DoEnable(bool enable);
  common::Status DoSetPosition(double position);
  common::Status DoMove(double target, double speed, double accel, bool sync);
  common::Status DoHomingMove(double target, double speed, double accel, bool probe_pos, bool triggered,
                              bool check_trigger);

  // The tool head's extra axis.
  double CalcJunction(const toolhead::Move& prev, const toolhead::Move& move, int axis_index) override;
  common::Status CheckMove(toolhead::Move& move, int axis_index) override;
  std::string GetName() const override { return name_; }
  void ProcessMove(double print_time, const toolhead::Move& move, int axis_index) override;
  std::optional<std::string> GetAxisGcodeId() const override { return axis_gcode_id_; }
  chelper::Trapq GetTrapq() const override { return trapq_; }
  const std::vector<stepper::StepperPtr>& GetSteppers() const { return steppers_; }

  // The tool head of its own homing moves.
  void DripMove(const std::vector<double>& pos, double speed, reactor::DripCompletion& completion) override;
  common::Status Dwell(double delay) override;
  void FlushStepGeneration() override;
  std::shared_ptr<homing::HomingKinematics> GetKinematics() override;
  double GetLastMoveTime() override;
  std::vector<double> GetPosition() override { return {commanded_pos_, 0., 0., 0.}; }
  common::Status Move(const std::vector<double>& pos, double speed) override;
  common::Status SetPosition(const std::vector<double>& pos, std::string_view homing_axes = "") override;

 private:
  explicit ManualStepper(configfile::Printer* printer, std::string name) : printer_(printer), name_(std::move(name)) {}
  common::Status CommandWithGcodeAxis(gcode::GCodeCommand& gcmd);
  common::Status CheckLimits(double target) const;
  common::Status SyncPrintTime();
  // Appends a move from the commanded position to `target` at `start`; its end time.
  double SubmitMove(double start, double target, double speed, double accel);

  configfile::Printer* printer_;
  std::string name_;
  bool can_home_ = false;
  stepper::RailPtr rail_;
  std::vector<stepper::StepperPtr> steppers_;
  double velocity_ = 5.;
  double accel_ = 0.;
  double homing_accel_ = 0.;
  double next_cmd_time_ = 0.;
  double commanded_pos_ = 0.;
  std::optional<double> pos_min_, pos_max_;
  std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing_;
  chelper::Trapq trapq_;
  motion_queuing::TrapqAppendFn trapq_append_ = nullptr;
  std::optional<std::string> axis_gcode_id_;
  double instant_corner_v_ = 0., gaxis_limit_velocity_ = 0., gaxis_limit_accel_ = 0.;
};

// Registers the module "manual_stepper" (prefix sections only).
void Register();

}  // namespace zelto::extras::manual_stepper

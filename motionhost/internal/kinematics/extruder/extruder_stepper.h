// The filament motor of an extruder: its options, the pressure-advance commands, the
// binding to an extruder's trapezoid queue and its status. One exists for every
// extruder section with a stepper (and, built by the extruder-stepper module, for
// every `extruder_stepper` section).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extruder {

inline constexpr double kDefaultSmoothTime = 0.040;
inline constexpr double kMaxSmoothTime = 0.2;

class ExtruderStepper : public std::enable_shared_from_this<ExtruderStepper> {
 public:
  static common::Result<std::shared_ptr<ExtruderStepper>> New(const configfile::ConfigWrapper& config);
  ~ExtruderStepper();
  ExtruderStepper(const ExtruderStepper&) = delete;
  ExtruderStepper& operator=(const ExtruderStepper&) = delete;

  // Binds the stepper to the trapezoid queue of the named extruder (empty: to none).
  common::Status SyncToExtruder(const std::string& extruder_name);
  // "pressure_advance", "smooth_time", "motion_queue" (null when bound to none).
  value::Map StatusMap() const;
  // The filament position the motor had reached at that print time.
  double FindPastPosition(double print_time) const;
  void Free();

  const std::string& GetName() const { return name_; }
  const std::shared_ptr<stepper::MCUStepper>& GetStepper() const { return stepper_; }
  chelper::StepperKinematics GetKinematics() const { return sk_; }
  double PressureAdvance() const { return pressure_advance_; }
  double SmoothTime() const { return smooth_time_; }

  // Applies a coefficient and smoothing time (Algorithm of the connect event and of
  // SET_PRESSURE_ADVANCE).
  common::Status SetPressureAdvance(double pressure_advance, double smooth_time);
  common::Status CmdSetPressureAdvance(gcode::GCodeCommand& gcmd);

 private:
  ExtruderStepper() = default;
  common::Status RegisterCommands(const configfile::ConfigWrapper& config);
  common::Status CmdSetRotationDistance(gcode::GCodeCommand& gcmd);
  common::Status CmdSyncExtruderMotion(gcode::GCodeCommand& gcmd);
  common::Status CheckStepGenerationScanWindows();

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  double pressure_advance_ = 0;
  double smooth_time_ = 0;
  double config_pa_ = 0;
  double config_smooth_time_ = 0;
  std::shared_ptr<stepper::MCUStepper> stepper_;
  chelper::StepperKinematics sk_;
  std::string motion_queue_;
};

}  // namespace zelto::extruder

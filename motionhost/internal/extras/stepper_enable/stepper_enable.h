// The enable lines of the stepper motors (printer object "stepper_enable"). Every
// stepper gets one logical line; the lines of steppers that name the same physical
// enable pin share that pin, which is on while at least one of them is enabled. A line
// switches itself on at the print time of its stepper's first step activity, so no
// stepper moves unpowered; M18, M84, SET_STEPPER_ENABLE, a restart request and the
// stepper tools switch lines off. Drivers that must act when their motor is switched
// register a state callback on the line.
//
// Everything runs on the reactor thread. State callbacks run inside the caller's
// context (a G-code command, or the stepper's step-generation flush) and must not block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::stepper_enable {

// Tool-head dwell before and after a batch of lines is switched off.
inline constexpr double kDisableStallTime = 0.1;

// What the stepper tools need of the "toolhead" object.
class ToolheadInterface {
 public:
  virtual ~ToolheadInterface() = default;
  virtual common::Status Dwell(double delay) = 0;
  // Raises (common::Raise) when step generation fails.
  virtual void FlushStepGeneration() = 0;
  virtual std::shared_ptr<kinematics::Kinematics> GetKinematics() = 0;
  virtual double GetLastMoveTime() = 0;
};

// The "toolhead" object through that view: the object itself when it offers it, else
// a view of the tool head; any other object is "Internal error: toolhead object has
// wrong type".
common::Result<std::shared_ptr<ToolheadInterface>> AsToolheadInterface(const configfile::ObjectPtr& obj);

// A stepper as its enable line sees it.
class ActiveStepper {
 public:
  virtual ~ActiveStepper() = default;
  virtual void AddActiveCallback(stepper::ActiveCallback cb) = 0;
  virtual std::string GetName() const = 0;
};

// One physical enable pin (or the virtual pin of a stepper without one).
class StepperEnablePin {
 public:
  // Null for a virtual pin.
  std::shared_ptr<mcu::DigitalOutPin> McuEnable;
  int EnableCount = 0;
  bool IsDedicated = true;

  void SetEnable(double print_time);
  void SetDisable(double print_time);
};

using StateCallback = std::function<void(double print_time, bool enabled)>;

// The logical enable line of one stepper.
class EnableTracking : public std::enable_shared_from_this<EnableTracking> {
 public:
  EnableTracking(std::shared_ptr<ActiveStepper> stepper, std::shared_ptr<StepperEnablePin> enable);

  void RegisterStateCallback(StateCallback cb);
  void MotorEnable(double print_time);
  // Switches off and re-arms the line, so that the stepper's next step activity
  // switches it on again.
  void MotorDisable(double print_time);
  bool IsMotorEnabled() const { return is_enabled_; }
  bool HasDedicatedEnable() const { return enable_->IsDedicated; }
  // Makes the next step activity of the stepper switch the line on.
  void Arm();

 private:
  std::shared_ptr<ActiveStepper> stepper_;
  std::shared_ptr<StepperEnablePin> enable_;
  std::vector<StateCallback> callbacks_;
  bool is_enabled_ = false;
};

std::shared_ptr<EnableTracking> NewEnableTracking(std::shared_ptr<ActiveStepper> stepper,
                                                  std::shared_ptr<StepperEnablePin> enable);

class PrinterStepperEnable final : public configfile::PrinterObject,
                                   public configfile::StatusProvider,
                                   public stepper::StepperRegistrar {
 public:
  static common::Result<std::shared_ptr<PrinterStepperEnable>> New(const configfile::ConfigWrapper& config);

  // stepper::StepperRegistrar
  common::Status RegisterStepper(const configfile::ConfigWrapper& config,
                                 const std::shared_ptr<stepper::MCUStepper>& stepper) override;
  // The same for any stepper view; `config` is the stepper's own section.
  common::Status RegisterActiveStepper(const configfile::ConfigWrapper& config,
                                       const std::shared_ptr<ActiveStepper>& stepper);

  common::Result<std::shared_ptr<EnableTracking>> LookupEnable(const std::string& name) const;
  std::vector<std::string> GetSteppers() const { return enable_order_; }
  // True when some line changed. Lines switched before an error stay switched.
  common::Result<bool> SetMotorsEnable(const std::vector<std::string>& names, bool enable);
  common::Status MotorOff();
  value::Value GetStatus(double eventtime) override;

  common::Status CmdM18(gcode::GCodeCommand& gcmd);
  common::Status CmdSetStepperEnable(gcode::GCodeCommand& gcmd);

 private:
  explicit PrinterStepperEnable(configfile::Printer* printer) : printer_(printer) {}
  common::Result<std::shared_ptr<StepperEnablePin>> SetupEnablePin(const configfile::ConfigWrapper& config,
                                                                   const std::string& pin_desc);
  common::Result<std::shared_ptr<ToolheadInterface>> LookupToolhead() const;

  configfile::Printer* printer_;
  std::map<std::string, std::shared_ptr<EnableTracking>> enable_lines_;
  std::vector<std::string> enable_order_;
  std::map<std::string, std::shared_ptr<StepperEnablePin>> shared_enable_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "stepper_enable".
void Register();

}  // namespace zelto::stepper_enable

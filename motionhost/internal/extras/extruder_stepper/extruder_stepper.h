// The printer object of an [extruder_stepper NAME] section: a filament motor that is not
// the stepper of an extruder section. It owns an extruder stepper (pressure advance,
// rotation distance and the commands SET_PRESSURE_ADVANCE,
// SET_EXTRUDER_ROTATION_DISTANCE and SYNC_EXTRUDER_MOTION, keyed by EXTRUDER=NAME) and,
// when the microcontrollers connect, binds it to the extruder its `extruder` option
// names (empty: to none, until SYNC_EXTRUDER_MOTION attaches it). The filament sensors
// find these objects by the prefix "extruder_stepper", match them by GetExtruderName
// and read the motor's past positions.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/kinematics/extruder/extruder_stepper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::extruder_stepper {

class PrinterExtruderStepper final : public configfile::PrinterObject,
                                     public configfile::StatusProvider,
                                     public std::enable_shared_from_this<PrinterExtruderStepper> {
 public:
  static common::Result<std::shared_ptr<PrinterExtruderStepper>> New(const configfile::ConfigWrapper& config);

  // The `extruder` option as configured; SYNC_EXTRUDER_MOTION does not change it.
  const std::string& GetExtruderName() const { return extruder_name_; }
  // The motor's filament position (mm) at a past print time.
  double FindPastPosition(double print_time) const { return stepper_->FindPastPosition(print_time); }
  const std::shared_ptr<extruder::ExtruderStepper>& GetExtruderStepper() const { return stepper_; }

  // "pressure_advance", "smooth_time", "motion_queue" (null while it follows no extruder).
  value::Value GetStatus(double eventtime) override;

 private:
  PrinterExtruderStepper() = default;
  common::Status HandleConnect();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<extruder::ExtruderStepper> stepper_;
  std::string extruder_name_;
};

// Registers the module "extruder_stepper" (named sections only).
void Register();

}  // namespace zelto::extras::extruder_stepper

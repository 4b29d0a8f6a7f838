// The printer objects "filament_switch_sensor NAME": a switch on a microcontroller pin,
// read through the buttons module's debounced button, whose state is the presence of
// filament; its reports go to a runout helper.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/filament_switch_sensor/runout_helper.h"

namespace zelto::extras::filament_switch_sensor {

class SwitchSensor final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<SwitchSensor>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override { return runout_helper_->GetStatus(eventtime); }
  RunoutHelper& Helper() const { return *runout_helper_; }

 private:
  SwitchSensor() = default;
  std::shared_ptr<RunoutHelper> runout_helper_;
};

// Registers the module "filament_switch_sensor" (named sections only).
void Register();

}  // namespace zelto::extras::filament_switch_sensor

// The sections "controller_fan NAME": a fan for the electronics that runs at
// `fan_speed` while any of its stepper motors is enabled or any of its heaters has a
// target, then at `idle_speed` for `idle_timeout` further checks (one a second), then
// stops. After start-up it stays off until something becomes active.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/fan/fan.h"
#include "motionhost/internal/extras/heaters/heater.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::controller_fan {

class ControllerFan final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public std::enable_shared_from_this<ControllerFan> {
 public:
  static common::Result<std::shared_ptr<ControllerFan>> New(const configfile::ConfigWrapper& config);

  common::Status HandleConnect();
  void HandleReady();
  // One check at `eventtime`; the next wake time.
  double Callback(double eventtime);
  value::Value GetStatus(double eventtime) override { return fan->GetStatus(eventtime); }

 private:
  explicit ControllerFan(configfile::Printer* printer) : printer(printer) {}

  configfile::Printer* printer;
  std::vector<std::string> stepperNames;
  bool hasSteppers = false;
  std::shared_ptr<stepper_enable::PrinterStepperEnable> stepperEnable;
  std::shared_ptr<heaters::PrinterHeaters> pheaters;
  std::vector<heaters::HeaterPtr> heaters;
  fan::FanPtr fan;
  double fanSpeed = 1., idleSpeed = 1.;
  int idleTimeout = 30;
  std::vector<std::string> heaterNames;
  int lastOn = 30;
  double lastSpeed = 0.;
  reactor::TimerPtr timer;
};

// Registers the module "controller_fan" (named sections only).
void Register();

}  // namespace zelto::extras::controller_fan

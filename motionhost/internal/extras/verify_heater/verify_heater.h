// Heater verification: one check per heater, once a second, that shuts the printer down
// when the heater does not heat as it should. Below the band of `hysteresis` under the
// target the shortfall is summed, and a sum of `max_error` is a fault; while a heater
// approaches a new target it must instead gain `heating_gain` degrees within every
// `check_gain_time` window, and once it stops doing so the sum decides again.
//
// Every heater loads "verify_heater <short name>", so each heater is checked, with the
// default settings when the configuration has no such section.
//
// Threads: the timer and the events run on the reactor; the heater is read through
// GetTemp, which takes the heater's lock.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::verify_heater {

class HeaterCheck final : public configfile::PrinterObject, public std::enable_shared_from_this<HeaterCheck> {
 public:
  static common::Result<std::shared_ptr<HeaterCheck>> New(const configfile::ConfigWrapper& config);

  common::Status HandleConnect();
  void HandleShutdown();
  // The timer: one check at `eventtime`; the next wake time.
  double CheckEvent(double eventtime);

 private:
  explicit HeaterCheck(configfile::Printer* printer) : printer(printer) {}
  double HeaterFault();

  configfile::Printer* printer;
  std::string heaterName;
  std::shared_ptr<heaters::TemperatureSensor> heater;
  double hysteresis = 5., maxError = 120., heatingGain = 2., checkGainTime = 20.;
  bool approachingTarget = false, startingApproach = false;
  double lastTarget = 0., goalTemp = 0., errorSum = 0.;
  double goalSystime = reactor::kNever;
  reactor::TimerPtr checkTimer;
};

// Registers the module "verify_heater" (named sections only).
void Register();

}  // namespace zelto::extras::verify_heater

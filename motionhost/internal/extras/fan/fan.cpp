#include "motionhost/internal/extras/fan/fan.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::extras::fan {

namespace oc = output_common;
using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

std::string FanName(const std::string& section) { return configfile::SectionLastWord(section); }

common::Result<FanTachometer> FanTachometer::New(const configfile::ConfigWrapper& config) {
  FanTachometer t;
  const std::string pin = TRY(config.Get("tachometer_pin", Default("")));
  if (pin.empty()) return t;
  t.ppr = TRY(config.GetInt("tachometer_ppr", Default(2), Min(1)));
  const double poll_time = TRY(config.GetFloat("tachometer_poll_interval", Default(0.0015), Above(0.)));
  if (!FrequencyCounterFactory) return common::Fail(errors::NewConfigError("pulse_counter module is not available"));
  t.freqCounter = TRY(FrequencyCounterFactory(*config.GetPrinter(), pin, 1.0, poll_time));
  return t;
}

value::Value FanTachometer::GetStatus(double) const {
  if (!freqCounter) return value::Map{{"rpm", value::Value()}};
  return value::Map{{"rpm", freqCounter() * 30. / static_cast<double>(ppr)}};
}

common::Result<std::shared_ptr<Fan>> Fan::New(const configfile::ConfigWrapper& config, double default_shutdown_speed) {
  configfile::Printer& printer = *config.GetPrinter();
  std::shared_ptr<Fan> f(new Fan());
  f->maxPower = TRY(config.GetFloat("max_power", Default(1.), Above(0.), Max(1.)));
  f->kickStartTime = TRY(config.GetFloat("kick_start_time", Default(0.1), Min(0.)));
  f->offBelow = TRY(config.GetFloat("off_below", Default(0.), Min(0.), Max(1.)));
  const double cycle_time = TRY(config.GetFloat("cycle_time", Default(0.010), Above(0.)));
  const bool hardware_pwm = TRY(config.GetBoolean("hardware_pwm", Default(false)));
  const double shutdown_speed =
      TRY(config.GetFloat("shutdown_speed", Default(default_shutdown_speed), Min(0.), Max(1.)));

  pins::PrinterPins* pins = TRY(oc::LookupPins(printer));
  f->mcuFan = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(pins->SetupPin("pwm", TRY(config.Get("pin")))));
  if (!f->mcuFan) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
  // No maximum duration: the microcontroller keeps a fan's value without refreshes.
  f->mcuFan->SetupMaxDuration(0.);
  f->mcuFan->SetupCycleTime(cycle_time, hardware_pwm);
  f->mcuFan->SetupStartValue(0., std::max(0., std::min(f->maxPower, shutdown_speed)));

  const std::string enable = TRY(config.Get("enable_pin", Default("")));
  if (!enable.empty()) {
    f->enablePin = std::dynamic_pointer_cast<mcu::DigitalOutPin>(TRY(pins->SetupPin("digital_out", enable)));
    if (!f->enablePin) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
    f->enablePin->SetupMaxDuration(0.);
  }

  std::weak_ptr<Fan> weak = f;
  f->gcrq = TRY(output_pin::GCodeRequestQueue::New(config, f->GetMcu(), [weak](double print_time, double value) {
    auto self = weak.lock();
    return self ? self->ApplySpeed(print_time, value) : output_pin::RequestAction{std::string(output_pin::kDiscard), 0.};
  }));
  f->tachometer = TRY(FanTachometer::New(config));

  // Before a restart or exit the fan stops at the end of the queued moves.
  printer.RegisterEventHandler("gcode:request_restart",
                               [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
                                 double print_time = 0.;
                                 if (!args.empty() && args[0].IsNumber()) print_time = args[0].AsNumber();
                                 if (auto self = weak.lock()) self->SetSpeedAt(0., print_time);
                                 return stepper::EventResult(common::Ok());
                               });
  return f;
}

output_pin::RequestAction Fan::ApplySpeed(double print_time, double value) {
  if (value < offBelow) value = 0.;
  value = std::max(0., std::min(maxPower, value * maxPower));
  if (value == lastFanValue) return {std::string(output_pin::kDiscard), 0.};
  if (enablePin) {
    if (value > 0. && lastFanValue == 0.) {
      enablePin->SetDigital(print_time, true);
    } else if (value == 0. && lastFanValue > 0.) {
      enablePin->SetDigital(print_time, false);
    }
  }
  if (value != 0. && kickStartTime != 0. && (lastFanValue == 0. || value - lastFanValue > .5)) {
    // Full power first, then the requested value once the motor turns.
    lastReqValue = value;
    lastFanValue = maxPower;
    mcuFan->SetPWM(print_time, maxPower);
    return {std::string(output_pin::kRepeat), print_time + kickStartTime};
  }
  lastFanValue = lastReqValue = value;
  mcuFan->SetPWM(print_time, value);
  return {};
}

void Fan::PresetForce(double value) {
  // Make the unchanged-value check fail: a request that gives 0 is compared with full
  // power, one that gives a speed with standstill (which re-asserts the enable pin and
  // kicks again).
  lastFanValue = (value <= 0. || value < offBelow) ? maxPower : 0.;
}

void Fan::SetSpeedForce(double value, bool force) {
  if (force) PresetForce(value);
  gcrq->SendAsyncRequest(value);
}

void Fan::SetSpeedAt(double value, double print_time) { gcrq->SendAsyncRequestAt(value, print_time); }

common::Status Fan::SetSpeedFromCommand(double value) { return gcrq->QueueGCodeRequest(value); }

value::Value Fan::GetStatus(double eventtime) const {
  const value::Value tach = tachometer.GetStatus(eventtime);
  return value::Map{{"speed", lastReqValue}, {"rpm", *tach.Find("rpm")}};
}

common::Result<std::shared_ptr<PrinterFan>> PrinterFan::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterFan> pf(new PrinterFan());
  pf->fan_ = TRY(Fan::New(config, 0.));
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(*config.GetPrinter()));
  std::weak_ptr<PrinterFan> weak = pf;
  auto bind = [weak](common::Status (PrinterFan::*handler)(gcode::GCodeCommand&)) {
    return [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(gcmd) : common::Ok();
    };
  };
  RETURN_IF_ERROR(gcode->RegisterCommand("M106", bind(&PrinterFan::CmdM106)));
  RETURN_IF_ERROR(gcode->RegisterCommand("M107", bind(&PrinterFan::CmdM107)));
  return pf;
}

common::Status PrinterFan::CmdM106(gcode::GCodeCommand& gcmd) {
  // Values above 255 are not refused: the fan limits them to its maximum power.
  const double value = TRY(gcmd.GetFloatDefault("S", 255., {gcode::Min(0.)}));
  return fan_->SetSpeedFromCommand(value / 255.);
}

common::Status PrinterFan::CmdM107(gcode::GCodeCommand&) { return fan_->SetSpeedFromCommand(0.); }

void Register() {
  printer::RegisterModule("fan", printer::Module{oc::Loader([](const configfile::ConfigWrapper& config) {
                                                   return PrinterFan::New(config);
                                                 }),
                                                 nullptr});
}

}  // namespace zelto::extras::fan

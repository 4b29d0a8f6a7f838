#include "motionhost/internal/extras/heaters/heater.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/util/util.h"

namespace zelto::heaters {

namespace {

constexpr double kAbsoluteZero = -273.15;
// The simulated reading of a heater that is off, in calculator mode.
constexpr double kSimulatedRoomTemp = 21.0;

}  // namespace

double RoundTemp(double value) {
  // The default rounding mode rounds halves to even.
  return std::nearbyint(value * 100.) / 100.;
}

bool HasStartArg(const configfile::Printer& printer, std::string_view name) {
  return printer.GetStartArgs().Find(name) != nullptr;
}

bool IsCalculatorMode(const configfile::Printer& printer) {
  const value::Value* v = printer.GetStartArgs().Find("time_calculator");
  return v != nullptr && util::Truthy(*v);
}

Heater::Heater(configfile::Printer* printer, std::string name, SensorPtr sensor)
    : printer_(printer), name_(std::move(name)), shortName_(configfile::SectionLastWord(name_)), sensor_(std::move(sensor)) {}

common::Result<std::shared_ptr<Heater>> Heater::New(const configfile::ConfigWrapper& config, SensorPtr sensor) {
  std::shared_ptr<Heater> heater(new Heater(config.GetPrinter(), config.GetName(), std::move(sensor)));
  RETURN_IF_ERROR(heater->Build(config));
  return heater;
}

common::Status Heater::Build(const configfile::ConfigWrapper& config) {
  using configfile::Above;
  using configfile::Default;
  using configfile::Max;
  using configfile::Min;
  calculator_ = IsCalculatorMode(*printer_);
  minTemp_ = TRY(config.GetFloat("min_temp", Min(kAbsoluteZero)));
  maxTemp_ = TRY(config.GetFloat("max_temp", Above(minTemp_)));
  sensor_->SetupMinMax(minTemp_, maxTemp_);
  std::weak_ptr<Heater> weak = weak_from_this();
  sensor_->SetupCallback([weak](double read_time, double temp) {
    if (auto self = weak.lock()) self->TemperatureCallback(read_time, temp);
  });
  pwmDelay_ = sensor_->GetReportTimeDelta();
  minExtrudeTemp_ = TRY(config.GetFloat("min_extrude_temp", Default(170.), Min(minTemp_), Max(maxTemp_)));
  canExtrude_ = minExtrudeTemp_ <= 0. || HasStartArg(*printer_, "debugoutput");
  maxPower_ = TRY(config.GetFloat("max_power", Default(1.), Above(0.), Max(1.)));
  minPwmChange_ = maxPower_ * 0.05;
  smoothTime_ = TRY(config.GetFloat("smooth_time", Default(1.), Above(0.)));
  invSmoothTime_ = 1. / smoothTime_;
  const std::string algo = TRY(config.GetChoice("control", {{"watermark", "watermark"}, {"pid", "pid"}}));
  if (algo == "pid") {
    control_ = TRY(ControlPID::New(*this, config));
  } else {
    control_ = TRY(ControlBangBang::New(*this, config));
  }

  const std::string pin = TRY(config.Get("heater_pin"));
  auto pins_obj = std::dynamic_pointer_cast<pins::PrinterPins>(TRY(printer_->LookupObject("pins")));
  if (!pins_obj) return common::Fail(printer_->ConfigError("Internal error: pins object has wrong type"));
  mcuPwm_ = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(pins_obj->SetupPin("pwm", pin)));
  if (!mcuPwm_) return common::Fail(printer_->ConfigError("Internal error: pin object has wrong type"));
  if (mcu::MCU* m = mcuPwm_->GetMcu()) {
    estimatePrintTime_ = [m](double eventtime) { return m->EstimatedPrintTime(eventtime); };
  } else {
    estimatePrintTime_ = [](double eventtime) { return eventtime; };
  }
  const double cycle_time = TRY(config.GetFloat("pwm_cycle_time", Default(0.100), Above(0.), Max(pwmDelay_)));
  mcuPwm_->SetupCycleTime(cycle_time, false);
  mcuPwm_->SetupMaxDuration(kMaxHeatTime);

  // Every heater is watched, with default settings when the file has no section.
  (void)TRY(printer_->LoadObject(config, "verify_heater " + shortName_, configfile::ObjectPtr()));
  (void)TRY(printer_->LoadObject(config, "pid_calibrate", configfile::ObjectPtr()));

  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer_->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer_->ConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "SET_HEATER_TEMPERATURE", "HEATER", shortName_,
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetHeaterTemperature(g) : common::Ok();
      },
      "Sets a heater temperature"));
  printer_->RegisterEventHandler("zelto:shutdown", EventHandlerOf([weak]() -> common::Status {
                                   if (auto self = weak.lock()) self->HandleShutdown();
                                   return common::Ok();
                                 }));
  return common::Ok();
}

void Heater::TemperatureCallback(double read_time, double temp) {
  std::lock_guard lock(mu_);
  if (calculator_) {
    SetSimulatedTemperature();
    return;
  }
  const double time_diff = read_time - lastTempTime_;
  lastTemp_ = temp;
  lastTempTime_ = read_time;
  control_->TemperatureUpdate(read_time, temp, targetTemp_);
  // The first reading has a huge time difference, so the smoothed value jumps to it.
  const double adj_time = std::min(time_diff * invSmoothTime_, 1.);
  smoothedTemp_ += (temp - smoothedTemp_) * adj_time;
  canExtrude_ = smoothedTemp_ >= minExtrudeTemp_;
}

void Heater::SetPWM(double read_time, double value) {
  if (targetTemp_ <= 0. || read_time > verifyMainthreadTime_.load()) value = 0.;
  // Small changes are not sent; an unchanged non-zero duty is refreshed before the
  // pin's maximum duration runs out; a heater that is off is not refreshed.
  if (std::fabs(value - lastPwmValue_) < minPwmChange_ && (read_time < nextPwmTime_ || lastPwmValue_ == 0.)) {
    return;
  }
  const double pwm_time = read_time + pwmDelay_;
  nextPwmTime_ = pwm_time + kMaxHeatTime - (3. * pwmDelay_ + 0.001);
  lastPwmValue_ = value;
  mcuPwm_->SetPWM(pwm_time, value);
}

common::Status Heater::SetTemp(double degrees) {
  // Written so that NaN, which fails every comparison, is out of range too: a NaN
  // target holds the heater at full power and its checks never trip.
  if (degrees != 0. && !(degrees >= minTemp_ && degrees <= maxTemp_)) {
    return common::Fail(
        printer_->CommandError("Requested temperature (%.1f) out of range (%.1f:%.1f)", degrees, minTemp_, maxTemp_));
  }
  std::lock_guard lock(mu_);
  targetTemp_ = degrees;
  if (calculator_) SetSimulatedTemperature();
  return common::Ok();
}

void Heater::AlterTarget(double target) {
  // The clamp below would make a NaN the maximum target; no number means off.
  if (std::isnan(target)) target = 0.;
  if (target != 0.) target = std::max(minTemp_, std::min(maxTemp_, target));
  targetTemp_ = target;
  if (calculator_) SetSimulatedTemperature();
}

std::pair<double, double> Heater::GetTemp(double eventtime) {
  if (calculator_) {
    std::lock_guard lock(mu_);
    return {targetTemp_ != 0. ? targetTemp_ : kSimulatedRoomTemp, targetTemp_};
  }
  const double print_time = estimatePrintTime_(eventtime);
  std::lock_guard lock(mu_);
  if (print_time - kStaleReadingTime > lastTempTime_) return {0., targetTemp_};
  return {smoothedTemp_, targetTemp_};
}

bool Heater::CheckBusy(double eventtime) {
  if (calculator_) return false;
  std::lock_guard lock(mu_);
  return control_->CheckBusy(eventtime, smoothedTemp_, targetTemp_);
}

bool Heater::CanExtrude() { return canExtrude_.load(std::memory_order_acquire); }

ControlPtr Heater::SetControl(ControlPtr control) {
  std::lock_guard lock(mu_);
  ControlPtr old = std::exchange(control_, std::move(control));
  targetTemp_ = 0.;
  if (calculator_) SetSimulatedTemperature();
  return old;
}

std::pair<bool, std::string> Heater::Stats(double eventtime) {
  const double print_time = estimatePrintTime_(eventtime);
  if (!printer_->IsShutdown()) verifyMainthreadTime_.store(print_time + kMainThreadDeadline);
  double target, last_temp, last_pwm;
  {
    std::lock_guard lock(mu_);
    target = targetTemp_;
    last_temp = lastTemp_;
    last_pwm = lastPwmValue_;
  }
  const bool active = target != 0. || last_temp > 50.;
  return {active, common::Sprintf("%s: target=%.0f temp=%.1f pwm=%.3f", shortName_, target, last_temp, last_pwm)};
}

value::Value Heater::GetStatus(double) {
  std::lock_guard lock(mu_);
  return value::Map{{"temperature", RoundTemp(smoothedTemp_)}, {"target", targetTemp_}, {"power", lastPwmValue_}};
}

common::Status Heater::SetResistanceSamples(const ResistanceSamples& samples) {
  if (auto s = std::dynamic_pointer_cast<ResistanceSampleSensor>(sensor_)) return s->SetResistanceSamples(samples);
  return common::Fail(printer_->CommandError("Sensor '%s' does not support resistance samples", name_));
}

void Heater::ResetTemperature() {
  std::lock_guard lock(mu_);
  lastTemp_ = smoothedTemp_ = targetTemp_ = lastTempTime_ = 0.;
}

common::Status Heater::CmdSetHeaterTemperature(gcode::GCodeCommand& gcmd) {
  const double target = TRY(gcmd.GetFloatDefault("TARGET", 0.));
  auto heaters = std::dynamic_pointer_cast<PrinterHeaters>(TRY(printer_->LookupObject("heaters")));
  if (!heaters) return common::Fail(printer_->ConfigError("Internal error: heaters object has wrong type"));
  return heaters->SetTemperature(shared_from_this(), target, false);
}

void Heater::HandleShutdown() { verifyMainthreadTime_.store(-999.); }

void Heater::SetSimulatedTemperature() {
  lastTemp_ = targetTemp_ != 0. ? targetTemp_ : kSimulatedRoomTemp;
  smoothedTemp_ = lastTemp_;
  lastTempTime_ = printer_->GetReactor()->Monotonic();
  // An estimate refuses a cold extrusion as the printer would.
  canExtrude_ = smoothedTemp_ >= minExtrudeTemp_;
  lastPwmValue_ = 0.;
}

}  // namespace zelto::heaters

#include "motionhost/internal/extras/controller_fan/controller_fan.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::controller_fan {

using configfile::Default;
using configfile::Max;
using configfile::Min;

common::Result<std::shared_ptr<ControllerFan>> ControllerFan::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<ControllerFan> c(new ControllerFan(printer));
  std::weak_ptr<ControllerFan> weak = c;
  printer->RegisterEventHandler("zelto:ready", heaters::EventHandlerOf([weak]() -> common::Status {
                                  if (auto self = weak.lock()) self->HandleReady();
                                  return common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  return self ? self->HandleConnect() : common::Ok();
                                }));
  c->hasSteppers = config.GetFileConfig().HasOption(config.GetName(), "stepper");
  if (c->hasSteppers) c->stepperNames = TRY(config.GetList("stepper"));
  c->stepperEnable =
      std::dynamic_pointer_cast<stepper_enable::PrinterStepperEnable>(TRY(printer->LoadObject(config, "stepper_enable")));
  if (!c->stepperEnable) {
    return common::Fail(printer->ConfigError("Internal error: stepper_enable object has wrong type"));
  }
  c->pheaters = TRY(heaters::LoadHeaters(config));
  c->fan = TRY(fan::Fan::New(config, 0.));
  c->fanSpeed = TRY(config.GetFloat("fan_speed", Default(1.), Min(0.), Max(1.)));
  c->idleSpeed = TRY(config.GetFloat("idle_speed", Default(c->fanSpeed), Min(0.), Max(1.)));
  c->idleTimeout = TRY(config.GetInt("idle_timeout", Default(30), Min(0)));
  c->heaterNames = TRY(config.GetList("heater", Default("extruder")));
  c->lastOn = c->idleTimeout;
  return c;
}

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

common::Status ControllerFan::HandleConnect() {
  heaters = TRY(pheaters->LookupHeaters(heaterNames));
  const std::vector<std::string> all = stepperEnable->GetSteppers();
  if (!hasSteppers) {
    stepperNames = all;
    return common::Ok();
  }
  for (const std::string& name : stepperNames) {
    if (std::find(all.begin(), all.end(), name) == all.end()) {
      return common::Fail(printer->ConfigError("One or more of these steppers are unknown: %s (valid steppers are: %s)",
                                               common::PyRepr(stepperNames), Joined(all)));
    }
  }
  return common::Ok();
}

void ControllerFan::HandleReady() {
  reactor::Reactor* reactor = printer->GetReactor();
  std::weak_ptr<ControllerFan> weak = weak_from_this();
  timer = reactor->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->Callback(eventtime) : reactor::kNever;
      },
      reactor->Monotonic() + 0.1);
}

double ControllerFan::Callback(double eventtime) {
  bool active = false;
  for (const std::string& name : stepperNames) {
    auto line = stepperEnable->LookupEnable(name);
    if (line && (*line)->IsMotorEnabled()) active = true;
  }
  for (const heaters::HeaterPtr& heater : heaters) {
    if (heater->GetTemp(eventtime).second != 0.) active = true;
  }
  double speed = 0.;
  if (active) {
    lastOn = 0;
    speed = fanSpeed;
  } else if (lastOn < idleTimeout) {
    speed = idleSpeed;
    ++lastOn;
  }
  if (speed != lastSpeed) {
    lastSpeed = speed;
    fan->SetSpeed(speed);
  }
  return eventtime + 1.;
}

void Register() {
  printer::RegisterModule("controller_fan",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& config) {
                                            return ControllerFan::New(config);
                                          })});
}

}  // namespace zelto::extras::controller_fan

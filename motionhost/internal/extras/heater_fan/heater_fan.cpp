#include "motionhost/internal/extras/heater_fan/heater_fan.h"

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/output_common/output_common.h"

namespace zelto::extras::heater_fan {

using configfile::Default;
using configfile::Max;
using configfile::Min;

common::Result<std::shared_ptr<PrinterHeaterFan>> PrinterHeaterFan::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterHeaterFan> h(new PrinterHeaterFan(printer));
  h->pheaters = TRY(heaters::LoadHeaters(config));
  std::weak_ptr<PrinterHeaterFan> weak = h;
  printer->RegisterEventHandler("zelto:ready", heaters::EventHandlerOf([weak]() -> common::Status {
                                  auto self = weak.lock();
                                  return self ? self->HandleReady() : common::Ok();
                                }));
  h->heaterNames = TRY(config.GetList("heater", Default("extruder")));
  h->heaterTemp = TRY(config.GetFloat("heater_temp", Default(50.)));
  h->fan = TRY(fan::Fan::New(config, 1.));
  h->fanSpeed = TRY(config.GetFloat("fan_speed", Default(1.), Min(0.), Max(1.)));
  const std::string name = fan::FanName(config.GetName());
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(printer->LookupObject("webhooks")));
  if (!wh) return common::Fail(printer->ConfigError("Internal error: webhooks object has wrong type"));
  h->reactorPrinter = &wh->GetPrinter();
  RETURN_IF_ERROR(wh->RegisterEndpoint("heater_fan/" + name + "/restore", [weak](webhooks::WebRequest& req) {
    auto self = weak.lock();
    return self ? self->WebhookRestore(req) : common::Ok();
  }));
  RETURN_IF_ERROR(wh->RegisterEndpoint("heater_fan/" + name + "/override", [weak](webhooks::WebRequest& req) {
    auto self = weak.lock();
    return self ? self->WebhookOverride(req) : common::Ok();
  }));
  return h;
}

common::Status PrinterHeaterFan::HandleReady() {
  heaters = TRY(pheaters->LookupHeaters(heaterNames));
  reactor::Reactor* reactor = printer->GetReactor();
  std::weak_ptr<PrinterHeaterFan> weak = weak_from_this();
  timer = reactor->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->RunCallback(eventtime, false) : reactor::kNever;
      },
      reactor->Monotonic() + 0.1);
  return common::Ok();
}

double PrinterHeaterFan::RunCallback(double eventtime, bool force) {
  double speed = 0.;
  for (const heaters::HeaterPtr& heater : heaters) {
    const auto [temp, target] = heater->GetTemp(eventtime);
    if (target != 0. || temp > heaterTemp) speed = fanSpeed;
  }
  if (hasOverride) speed = overrideSpeed;
  if (force || speed != lastSpeed) {
    fan->SetSpeedForce(speed, force);
    lastSpeed = speed;
  }
  return eventtime + 1.;
}

common::Status PrinterHeaterFan::ApplyOnReactor(webhooks::WebRequest& req, bool has_override, double speed) {
  std::weak_ptr<PrinterHeaterFan> weak = weak_from_this();
  auto result = webhooks::CallOnReactor(
      *reactorPrinter, req.GetClientConnection(), [weak, has_override, speed]() -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self) return value::Value(value::Map{{"speed", 0.}});
        self->hasOverride = has_override;
        if (has_override) self->overrideSpeed = speed;
        (void)self->RunCallback(self->printer->GetReactor()->Monotonic(), true);
        return value::Value(value::Map{{"speed", self->lastSpeed}});
      });
  if (!result) return common::Fail(result.error());
  return req.Send(*result);
}

common::Status PrinterHeaterFan::WebhookOverride(webhooks::WebRequest& req) {
  const double speed = TRY(req.GetFloat("speed"));
  if (!(speed >= 0. && speed <= 1.)) return common::Fail(req.Error("Fan speed must be between 0 and 1"));
  return ApplyOnReactor(req, true, speed);
}

common::Status PrinterHeaterFan::WebhookRestore(webhooks::WebRequest& req) { return ApplyOnReactor(req, false, 0.); }

void Register() {
  printer::RegisterModule("heater_fan",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& config) {
                                            return PrinterHeaterFan::New(config);
                                          })});
}

}  // namespace zelto::extras::heater_fan

/*
 * Watches one heater from a reactor timer and shuts the printer down when it stays too cold. New
 * reads the limits, HandleConnect finds the heater and starts the timer, and HandleShutdown stops
 * it. CheckEvent moves between three situations, in range, approaching a new target and below
 * range, using approachingTarget, errorSum and the goal fields that it carries from call to call.
 * HeaterFault ends the checks.
 */
#include "motionhost/internal/extras/verify_heater/verify_heater.h"

#include <algorithm>

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::verify_heater {

namespace {

constexpr const char* kHintMessage =
    "\nSee the 'verify_heater' section in docs/Config_Reference.md\n"
    "for the parameters that control this check.\n";

}  // namespace

common::Result<std::shared_ptr<HeaterCheck>> HeaterCheck::New(const configfile::ConfigWrapper& config) {
  using configfile::Above;
  using configfile::Default;
  using configfile::Min;
  std::shared_ptr<HeaterCheck> c(new HeaterCheck(config.GetPrinter()));
  c->heaterName = output_common::SectionSecondWord(config.GetName());
  std::weak_ptr<HeaterCheck> weak = c;
  c->printer->RegisterEventHandler("zelto:connect", heaters::EventHandlerOf([weak]() -> common::Status {
                                     auto self = weak.lock();
                                     return self ? self->HandleConnect() : common::Ok();
                                   }));
  c->printer->RegisterEventHandler("zelto:shutdown", heaters::EventHandlerOf([weak]() -> common::Status {
                                     if (auto self = weak.lock()) self->HandleShutdown();
                                     return common::Ok();
                                   }));
  c->hysteresis = TRY(config.GetFloat("hysteresis", Default(5.), Min(0.)));
  c->maxError = TRY(config.GetFloat("max_error", Default(120.), Min(0.)));
  c->heatingGain = TRY(config.GetFloat("heating_gain", Default(2.), Above(0.)));
  // The bed gets a longer default window, 60 s, to gain the same heating_gain.
  const double default_gain_time = c->heaterName == "heater_bed" ? 60. : 20.;
  c->checkGainTime = TRY(config.GetFloat("check_gain_time", Default(default_gain_time), Min(1.)));
  return c;
}

common::Status HeaterCheck::HandleConnect() {
  // In these modes no heater is looked up and checkTimer stays null, which is why HandleShutdown
  // tests it.
  if (heaters::HasStartArg(*printer, "debugoutput") || heaters::IsCalculatorMode(*printer)) return common::Ok();
  auto registry = std::dynamic_pointer_cast<heaters::PrinterHeaters>(TRY(printer->LookupObject("heaters")));
  if (!registry) return common::Fail(printer->ConfigError("Internal error: heaters object has wrong type"));
  // An unknown heater name is reported here, at connect, and not when the section is loaded.
  heater = TRY(registry->LookupHeater(heaterName));
  logging::Infof("Starting heater checks for %s", heaterName);
  std::weak_ptr<HeaterCheck> weak = weak_from_this();
  checkTimer = printer->GetReactor()->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->CheckEvent(eventtime) : reactor::kNever;
      },
      reactor::kNow);
  return common::Ok();
}

void HeaterCheck::HandleShutdown() {
  if (checkTimer) printer->GetReactor()->UpdateTimer(checkTimer, reactor::kNever);
}

// Must run once a second: errorSum grows by one shortfall per call and is not scaled by elapsed
// time.
double HeaterCheck::CheckEvent(double eventtime) {
  const auto [temp, target] = heater->GetTemp(eventtime);
  if (temp >= target - hysteresis || target <= 0.) {
    // Within range, or off: nothing to accumulate.
    if (approachingTarget && target != 0.) logging::Infof("Heater %s within range of %.3f", heaterName, target);
    approachingTarget = startingApproach = false;
    // Above target + hysteresis the sum is kept, for example when a hot heater is switched off.
    if (temp <= target + hysteresis) errorSum = 0.;
    lastTarget = target;
    return eventtime + 1.;
  }
  // Positive here, as the branch above took every smaller shortfall. Target 60, hysteresis 5 and
  // 54 degrees add 1 per check, so the default limit of 120 is reached at the 120th check.
  errorSum += target - hysteresis - temp;
  if (!approachingTarget) {
    // A target change is looked at only outside an approach; one made during an approach leaves
    // the current goal and deadline in place.
    if (target != lastTarget) {
      logging::Infof("Heater %s approaching new target of %.3f", heaterName, target);
      approachingTarget = startingApproach = true;
      goalTemp = temp + heatingGain;
      goalSystime = eventtime + checkGainTime;
    } else if (errorSum >= maxError) {
      return HeaterFault();
    }
  } else if (temp >= goalTemp) {
    // Gained enough in this window: a new window starts.
    startingApproach = false;
    // Error summed during the approach is dropped with each gain, so only the shortfall since the
    // last gain can count later.
    errorSum = 0.;
    goalTemp = temp + heatingGain;
    goalSystime = eventtime + checkGainTime;
  } else if (eventtime >= goalSystime) {
    // From here on the accumulated error decides.
    approachingTarget = false;
    logging::Infof("Heater %s no longer approaching target %.3f", heaterName, target);
  } else if (startingApproach) {
    // While the heater is still starting, a dip lowers the goal.
    goalTemp = std::min(goalTemp, temp + heatingGain);
  }
  lastTarget = target;
  return eventtime + 1.;
}

double HeaterCheck::HeaterFault() {
  const std::string msg = "Heater " + heaterName + " not heating at expected rate";
  logging::Errorf("%s", msg);
  printer->InvokeShutdown(msg + kHintMessage);
  // Stops the timer, so the fault is raised once.
  return reactor::kNever;
}

void Register() {
  printer::RegisterModule("verify_heater",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& config) {
                                            return HeaterCheck::New(config);
                                          })});
}

}  // namespace zelto::extras::verify_heater

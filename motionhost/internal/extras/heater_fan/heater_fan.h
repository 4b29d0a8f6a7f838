// The sections "heater_fan NAME": a fan that runs at `fan_speed` while any of its
// heaters has a target or is above `heater_temp`, checked once a second (a hot-end
// cooling fan). Two API endpoints, "heater_fan/NAME/override" with a `speed` and
// "heater_fan/NAME/restore", let a client take the speed over and give it back; both
// apply the resulting speed at once, even when it is the speed in force.
//
// Threads: timers and state changes run on the reactor. The endpoints check their
// parameters on the API client's thread and hand the change to the reactor, waiting
// for it before they reply.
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
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::heater_fan {

class PrinterHeaterFan final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public std::enable_shared_from_this<PrinterHeaterFan> {
 public:
  static common::Result<std::shared_ptr<PrinterHeaterFan>> New(const configfile::ConfigWrapper& config);

  common::Status HandleReady();
  // One check at `eventtime`; with `force` the speed goes out even when unchanged.
  double RunCallback(double eventtime, bool force);
  common::Status WebhookOverride(webhooks::WebRequest& req);
  common::Status WebhookRestore(webhooks::WebRequest& req);
  value::Value GetStatus(double eventtime) override { return fan->GetStatus(eventtime); }

 private:
  explicit PrinterHeaterFan(configfile::Printer* printer) : printer(printer) {}
  // On the reactor: enters (or, without `has_override`, leaves) the overridden state and
  // applies the speed at once; replies with the speed then in force.
  common::Status ApplyOnReactor(webhooks::WebRequest& req, bool has_override, double speed);

  configfile::Printer* printer;
  printer::Printer* reactorPrinter = nullptr;
  std::vector<std::string> heaterNames;
  double heaterTemp = 50.;
  std::shared_ptr<heaters::PrinterHeaters> pheaters;
  std::vector<heaters::HeaterPtr> heaters;
  fan::FanPtr fan;
  double fanSpeed = 1.;
  double lastSpeed = 0.;
  bool hasOverride = false;
  double overrideSpeed = 0.;
  reactor::TimerPtr timer;
};

// Registers the module "heater_fan" (named sections only).
void Register();

}  // namespace zelto::extras::heater_fan

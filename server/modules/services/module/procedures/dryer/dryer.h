// The chamber dryer: the user picks a drying temperature and a number of hours, the
// printer homes, lowers the bed and parks the head, heats the bed and (when it has
// one) the chamber, runs the chamber's fans and counts the drying time down on the
// page second by second; at the end, or on a cancel, the heaters go off and the
// end-of-job actions run. It does not run while a print is active: the start then
// returns at once without a form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::dryer {

using services_base::Library;

// The heater sections the dryer sets, as the generated motion-host configuration
// names them.
inline constexpr char kBedHeater[] = "heater_bed";
inline constexpr char kChamberHeater[] = "heater_generic chamber";

// The values the pages start from.
inline constexpr int kStartTemperature = 60;
inline constexpr int kStartHours = 3;

class ChamberDryer : public IService {
 public:
  // The countdown sleeps on `clock`.
  explicit ChamberDryer(common::Clock& clock = common::SystemClock()) : clock_(clock) {}

  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Сушка материала"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

  // The value after a press of the step button `id`: the whole part of the id's
  // decimal number added. An id that is no number, or a step that carries the value
  // out of range, fails the run with "Invalid id: " and the id.
  static int ApplyStep(const std::string& id, int value);

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  // The chosen temperature or hours; -1 on a cancel.
  int SelectTemp(ServiceUiTracker& tracker);
  int SelectTime(ServiceUiTracker& tracker);
  // Counts the hours down, looking at the heaters and the motion host every few
  // seconds; returns early on a cancel, fails the run when the drying stopped.
  void ActuallyDrying(ServiceUiTracker& tracker, int hours, commands::HeatWatch& watch);

  common::Clock& clock_;
  RunState run_;
};

}  // namespace varnod::modules::services::dryer

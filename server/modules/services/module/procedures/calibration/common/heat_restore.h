// What a calibration raised goes back as it was: the heaters' targets, the part-cooling
// fan's speed and the speeds of the chamber's fans the printer has are read when the
// procedure begins, and put back before a
// page that waits for the user after a failure and once more when the procedure ends,
// however it ends. A heater left hot (or a fan left blowing) while the printer waits for
// an answer that may never come is the fault this guards against.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration {

class HeatRestore {
 public:
  // Reads the state now. `who` starts the log lines of the steps that fail.
  HeatRestore(services_base::Library* lib, std::string who);
  // Restore, and never lets a failure out: the run's own failure, if any, is already on
  // its way to the runner.
  ~HeatRestore();
  HeatRestore(const HeatRestore&) = delete;
  HeatRestore& operator=(const HeatRestore&) = delete;

  // Every remembered heater at its target again and every remembered fan at its speed. Each step is
  // tried whatever the others do; one that fails is logged and becomes a failure of the
  // run, as a failed end step does. It may run several times (a procedure that heats
  // again after a failure page restores again at its end).
  void Restore();

  // What was read, for the tests: heater section -> target (°C); the part-cooling fan's
  // share 0..1; fan object -> share, the part-cooling fan ("fan") included.
  const std::map<std::string, int>& Targets() const { return targets_; }
  double FanSpeed() const { return fans_.at("fan"); }
  const std::map<std::string, double>& Fans() const { return fans_; }

 private:
  services_base::Library* lib_;
  std::string who_;
  // Empty while a print is paused under the procedure: the print owns its heaters, and
  // the runner puts back what the print needs.
  std::map<std::string, int> targets_;
  std::map<std::string, double> fans_;
};

}  // namespace varnod::modules::services::calibration

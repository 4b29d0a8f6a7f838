// The procedures that drive the heaters directly: the preheat toggle started from the
// pull-down panel and the slicer link, the nozzle heat-up diagnostic, and the heater
// shut-off. None of them runs while a print is active: each start then returns at once
// without a form.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::heating {

using services_base::Library;

// "preheat": switches everything off when the bed has a target, otherwise parks the
// head (when the chamber is heated) and switches the preheat on.
class Preheat : public IService, public IServiceWithSpecialID {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.Preheat.ServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "preheat"; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  RunState run_;
};

// The temperature range offered for one nozzle, °C.
struct NozzleLimits {
  double min = 0;
  double max = 500;
};

// "nozzle_heatup": the user types a target for every nozzle, the printer heats them and
// reports when all have arrived; every nozzle is switched off when the run ends, however
// it ends.
class NozzleHeatup : public IService, public IServiceWithSpecialID {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Нагрев сопел"; }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "nozzle_heatup"; }
  void Start(Library* lib) override;

  // v into [ceil(min), floor(max)].
  static int clampNozzleTemperature(int v, double min, double max);
  // "input_field:<field id>:<decimal integer>" with a known field id: the tool and the
  // value.
  static std::optional<std::pair<std::uint32_t, int>> parseNozzleTemperatureInteraction(
      const std::string& id, const std::map<std::string, std::uint32_t>& fields);
  // "tool_%d" -> tool index for `count` tools.
  static std::map<std::string, std::uint32_t> nozzleTemperatureFieldIDs(std::uint32_t count);

 private:
  struct Run;
  void Perform(Library* lib, ServiceUiTracker& tracker);
  RunState run_;
};

// "disable-heaters": the heaters off (or what a paused print needs), then a notice page,
// so the start request is answered once the shut-off was accepted.
class DisableHeaters : public IService, public IServiceWithSpecialID {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override {
    return "DisableHeaters (hidden; never accesed from menus)";
  }
  bool IsGCodeQueueRequired() override { return true; }
  std::string GetSpecialID() override { return "disable-heaters"; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker);
  RunState run_;
};

}  // namespace varnod::modules::services::heating

// The fan tester: one list page whose buttons switch each of the printer's four fans
// between full speed and off. Leaving puts every fan back as it was before the run
// (the radiator fan to the motion host's own control), however the run ends, except a
// recirculation fan the user switched off while the chamber was heating: it stays off.
#pragma once

#include <memory>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::fan_tester {

using services_base::Library;

class FanTester : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return "Проверка вентиляторов"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

  // The fan's speed, 0 to 1, from the motion host's status; 0 when it cannot be read.
  static double getFanSpeed(Library* lib, const std::string& name);

 private:
  void Perform(Library* lib, ServiceUiTracker& tracker, const localization::Localization& loc);
  static void sendTurnOffHeatersNotify();

  RunState run_;
};

}  // namespace varnod::modules::services::fan_tester

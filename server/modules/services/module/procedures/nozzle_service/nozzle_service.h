// The nozzle service: a guided nozzle change. The nozzles are heated to their
// materials' printing temperature and the tool head comes to the front of the bed,
// lifted clear of the bed (or of a paused part). On a one-tool printer the user then
// changes the nozzle. On a jet-switch head the user first takes the valve off from the
// left and the right side, changes the nozzles switching between them, has their
// height difference measured (probing both nozzles) until they sit level, and fits
// the valve again. Both end on the page where the GUI takes the new nozzle diameters.
// It may run while a print is paused; the height check, which homes Z, is then left
// out.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::nozzle_service {

using services_base::Library;

class NozzleService : public IService, public IServiceAvailableDuringPause {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.NozzleService.ServiceName; }
  bool IsGCodeQueueRequired() override { return true; }
  bool IsAvailableDuringPause() override { return true; }
  void Start(Library* lib) override;

  // The height of the service moves and whether it is known. Under a paused print:
  // 150 mm above the paused head (its Z or, with no paused position, unknown), at most
  // the print volume's top; otherwise the head's Z, at least 150 mm. A failed position
  // read ends the run.
  static std::pair<double, bool> getServiceZ(Library* lib, bool paused);

 private:
  void Perform(Library* lib);
  RunState run_;
};

}  // namespace varnod::modules::services::nozzle_service

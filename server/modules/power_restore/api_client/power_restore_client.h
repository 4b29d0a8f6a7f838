// The client of the power-loss restore module, as the standby screen offers to continue
// an interrupted job. Its users fill `port` from ResolveModule("power-restore").
#pragma once

#include "common/error.h"
#include "server/modules/power_restore/models/models.h"

namespace varnod::modules::power_restore {

struct PowerRestoreApiClient {
  int port = 0;

  // GET "/".
  common::Result<RestoreStatus> GetStatus() const;
  // DELETE "/": the restore data is discarded.
  common::Status Discard() const;
  // PUT "/restore_from_model": the job goes on from the model's height.
  common::Status RestoreFromModel() const;
  // PUT "/restore_from_model_prep": the preparation of the start from the platform.
  common::Status RestoreFromModelPrep() const;
  // PUT "/restore_from_layer": the job goes on, started from the platform.
  common::Status RestoreFromLayer() const;
};

}  // namespace varnod::modules::power_restore

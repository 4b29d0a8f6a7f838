// The client of the slicer link module: the touchscreen reads and flips the printer's
// readiness for jobs from the slicer, the update manager announces a firmware update.
// Its users fill `port` from ResolveModule("meridan-connect").
#pragma once

#include "common/error.h"
#include "server/modules/meridan_connect/models/models.h"

namespace varnod::modules::meridan_connect {

struct MeridanConnectApiClient {
  int port = 0;

  // GET "/ready_for_print".
  common::Result<bool> GetReadyForPrint() const;
  // PUT "/ready_for_print".
  common::Status SetReadyForPrint(bool ready) const;
  // POST "/ready_for_print/toggle": the readiness now in force (a bare JSON boolean).
  common::Result<bool> ToggleReadyForPrint() const;
  // GET "/".
  common::Result<Status> GetStatus() const;
  // PUT "/updating".
  common::Status SetUpdating(bool updating) const;
};

}  // namespace varnod::modules::meridan_connect

// The client of the slicer link module, as the touchscreen reads and flips the printer's
// readiness for jobs from the slicer. Its users fill `port` from
// ResolveModule("meridan-connect").
#pragma once

#include "common/error.h"
#include "server/modules/meridan_connect/models/models.h"

namespace varnod::modules::meridan_connect {

struct MeridanConnectApiClient {
  int port = 0;

  // GET "/ready_for_print".
  common::Result<bool> GetReadyForPrint() const;
  // POST "/ready_for_print/toggle": the readiness now in force (a bare JSON boolean).
  common::Result<bool> ToggleReadyForPrint() const;
};

}  // namespace varnod::modules::meridan_connect

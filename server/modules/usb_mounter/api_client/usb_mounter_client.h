// The client of the USB mounter, used by the update manager, the event-log export, the
// playback, the power-loss restore and the touchscreen. `Port` comes from
// ResolveModule("usb-mounter").
#pragma once

#include "common/error.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::modules::usb_mounter {

struct UsbMounterApiClient {
  int Port = 0;

  common::Result<UsbMounterCurrent> GetCurrentRoot() const;
  common::Result<UsbMounts> GetMounts() const;
};

}  // namespace varnod::modules::usb_mounter

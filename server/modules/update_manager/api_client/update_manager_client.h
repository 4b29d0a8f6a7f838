// The client of the update manager, for the touchscreen's firmware update screen.
#pragma once

#include <vector>

#include "common/error.h"
#include "server/modules/update_manager/models/models.h"

namespace varnod::modules::update_manager {

// Holds only the port, and its const methods keep nothing between calls, so one client can be
// reused freely. The default port 0 is just a placeholder: get the client from
// CreateUpdateManagerApiClient or set Port before the first call.
struct UpdateManagerApiClient {
  int Port = 0;

  common::Result<Firmware> GetFirmware() const;
  common::Status StartUpdate(const Firmware& firmware) const;
  common::Result<std::vector<Overlay>> GetOverlays() const;
  common::Status StartOverlay(const Overlay& overlay) const;
  common::Result<std::vector<RemoteFirmware>> ListOnlineFirmware() const;
  common::Status DownloadFirmware(const RemoteFirmware& firmware) const;
  common::Result<DownloadState> GetDownload() const;
  common::Status CancelDownload() const;
};

UpdateManagerApiClient CreateUpdateManagerApiClient();

}  // namespace varnod::modules::update_manager

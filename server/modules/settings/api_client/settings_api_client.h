// The client through which the touchscreen lists and changes settings.
#pragma once

#include "common/error.h"
#include "common/json.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/settings/models/common.h"

namespace varnod::modules::settings {

struct SettingsApiClient {
  int port = 0;

  common::Result<fileutil::ModuleStatus> GetStatus() const;
  common::Result<SettingsList> GetAllSettings() const;
  common::Status ApplySetting(const std::string& key, const common::Json& value) const;
};

// A client at the port the resolver gives for "settings".
SettingsApiClient CreateSettingsApiClient();

}  // namespace varnod::modules::settings

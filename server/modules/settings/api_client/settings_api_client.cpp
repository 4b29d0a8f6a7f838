#include "server/modules/settings/api_client/settings_api_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::settings {

common::Result<fileutil::ModuleStatus> SettingsApiClient::GetStatus() const {
  fileutil::ModuleStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &status));
  return status;
}

common::Result<SettingsList> SettingsApiClient::GetAllSettings() const {
  SettingsList list;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/settings", "GET", std::nullopt, nullptr, &list));
  return list;
}

common::Status SettingsApiClient::ApplySetting(const std::string& key, const common::Json& value) const {
  return requests::GenericRequest(port, "/apply_setting", "POST",
                                  std::optional<common::Json>(RequestSettingsApply{key, value}));
}

SettingsApiClient CreateSettingsApiClient() { return SettingsApiClient{modframe::ResolveModule("settings")}; }

}  // namespace varnod::modules::settings

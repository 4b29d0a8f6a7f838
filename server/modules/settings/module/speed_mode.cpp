/*
 * Looks up the port of the speed profiles module by name and asks it to apply the speed mode; port
 * 0 gives kNoSpeedProfiles instead.
 */
#include "server/core/modframe/resolver.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/settings/module/settings_module.h"

namespace varnod::modules::settings {

common::Status applySpeedModeTravel() {
  const int port = modframe::ResolveModule(speed_profiles::kName);
  if (port == 0) return common::Fail(common::ErrorKind{"speed_mode"}, kNoSpeedProfiles);
  return speed_profiles::SpeedProfilesApiClient{port}.ApplySpeedMode();
}

}  // namespace varnod::modules::settings

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/settings/module/settings_module.h"

namespace varnod::modules::settings {

common::Status applySpeedModeTravel() {
  const int port = modframe::ResolveModule("speed-profiles");
  if (port == 0) return common::Fail(common::ErrorKind{"speed_mode"}, kNoSpeedProfiles);
  return requests::GenericRequest(port, "/apply_speed_mode", "PUT");
}

}  // namespace varnod::modules::settings

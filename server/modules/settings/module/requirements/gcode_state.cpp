#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/settings/module/requirements/requirements.h"

namespace varnod::modules::settings::requirements {

GcodeStatus getGcodeStatus() {
  GcodeStatus status;
  const int port = modframe::ResolveModule("gcode-player");
  if (!requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status)) return GcodeStatus{};
  return status;
}

Requirement GCodePlayerIsPausedOrNotRunning() {
  return {"gcode_player", "is_paused_or_not_running", 0, [] {
            const GcodeStatus status = getGcodeStatus();
            return status.is_paused || status.reading_id.empty();
          }};
}

}  // namespace varnod::modules::settings::requirements

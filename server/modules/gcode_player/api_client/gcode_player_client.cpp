#include "server/modules/gcode_player/api_client/gcode_player_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::gcode_player {

void GCodePlayerApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

common::Result<Status> GCodePlayerApiClient::GetStatus() const {
  Status status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status));
  return status;
}

common::Status GCodePlayerApiClient::SendCancel() const { return requests::GenericRequest(port, "/cancel", "PUT"); }

}  // namespace varnod::modules::gcode_player

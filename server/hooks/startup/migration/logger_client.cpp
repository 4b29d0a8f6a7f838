/*
 * Wraps the source, code and text in one JSON object, sends it to the port given at construction
 * and returns that request's status without trying again.
 */
#include "server/hooks/startup/migration/logger_client.h"

#include <optional>

#include "common/json.h"
#include "server/core/requests/generic_request.h"

namespace varnod::hooks {

common::Status NamedLoggerApiClient::AddEvent(std::uint32_t code, const std::string& text) const {
  const common::Json body = {{"source", source_}, {"code", code}, {"additional_data", text}};
  return requests::GenericRequest(port_, "/add_event", "PUT", std::optional<common::Json>(body));
}

}  // namespace varnod::hooks

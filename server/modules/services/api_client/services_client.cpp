#include "server/modules/services/api_client/services_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::services {

void ServicesApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

common::Result<FullForm> ServicesApiClient::StartServiceBySpecialID(const std::string& id) const {
  FullForm form;
  const std::optional<common::Json> body = common::Json(services::StartServiceBySpecialID{id});
  RETURN_IF_ERROR(requests::GenericRequest(port, "/start/by-id", "POST", body, nullptr, &form));
  return form;
}

common::Result<std::int64_t> ServicesApiClient::GetCurrentChangeId() const {
  common::Json j;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/current_change_id", "GET", std::nullopt, nullptr, &j));
  if (auto id = j.find("id"); j.is_object() && id != j.end() && id->is_number_integer()) return id->get<std::int64_t>();
  return 0;
}

}  // namespace varnod::modules::services

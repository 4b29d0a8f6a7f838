/*
 * Turns each call on the client into one HTTP request to the LED manager's port and hands the
 * outcome back as a Status or a Result. Request records become JSON through the to_json functions
 * of the models. Where the reply carries data, it is read into a local record that is returned
 * only when the request succeeded.
 */
#include "server/modules/led_manager/api_client/led_manager_api_client.h"

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::led_manager {

namespace {

inline constexpr common::ErrorKind kClientError{"led manager client"};

}  // namespace

common::Result<fileutil::ModuleStatus> LedManagerApiClient::GetStatus() const {
  fileutil::ModuleStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &status));
  return status;
}

common::Status LedManagerApiClient::SetEffect(const SetEffectRequest& effect) const {
  return requests::GenericRequest(Port, "/effect", "PUT", std::optional<common::Json>(effect));
}

common::Status LedManagerApiClient::RefreshEffect() const { return requests::GenericRequest(Port, "/effect/refresh", "PUT"); }

common::Status LedManagerApiClient::SetMap(const Mapping& mapping) const {
  return requests::GenericRequest(Port, "/map", "PUT", std::optional<common::Json>(SetMapRequest{mapping}));
}

common::Result<ScheduledEffect> LedManagerApiClient::ScheduleEffect(const ScheduleEffectRequest& request) const {
  ScheduledEffect out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/effect/deferred", "POST", std::optional<common::Json>(request), nullptr, &out));
  return out;
}

common::Result<ScheduledEffect> LedManagerApiClient::RescheduleEffect(const std::string& id, std::uint32_t delay_ms) const {
  // Braces, a "urn:uuid:" prefix and upper case are taken off here, so the path below holds just
  // lower-case hex digits and dashes, whichever accepted form the caller passed.
  auto canonical = ParseUuid(id);
  if (!canonical) return common::Fail(common::Errorf(kClientError, "invalid UUID %q", id));
  ScheduledEffect out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/effect/deferred/" + *canonical, "PATCH",
                                           std::optional<common::Json>(RescheduleEffectRequest{delay_ms}), nullptr, &out));
  return out;
}

// The port is looked up once, here; the client keeps it in Port for its later requests.
LedManagerApiClient CreateLedManagerApiClient() { return LedManagerApiClient{modframe::ResolveModule(kLedManagerModuleName)}; }

}  // namespace varnod::modules::led_manager

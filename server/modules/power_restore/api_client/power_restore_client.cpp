/*
 * Turns each call into one HTTP request to the module on `port`, which must be set beforehand, and
 * hands a failure back to the caller as the request reported it.
 */
#include "server/modules/power_restore/api_client/power_restore_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::power_restore {

common::Result<RestoreStatus> PowerRestoreApiClient::GetStatus() const {
  RestoreStatus status;
  // The reply is read into `status`; on an error the function returns here, so a partly filled
  // status never reaches the caller.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &status));
  return status;
}

common::Status PowerRestoreApiClient::Discard() const { return requests::GenericRequest(port, "/", "DELETE"); }

common::Status PowerRestoreApiClient::RestoreFromModel() const {
  return requests::GenericRequest(port, "/restore_from_model", "PUT");
}

common::Status PowerRestoreApiClient::RestoreFromModelPrep() const {
  return requests::GenericRequest(port, "/restore_from_model_prep", "PUT");
}

common::Status PowerRestoreApiClient::RestoreFromLayer() const {
  return requests::GenericRequest(port, "/restore_from_layer", "PUT");
}

}  // namespace varnod::modules::power_restore

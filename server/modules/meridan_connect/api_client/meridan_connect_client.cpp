/*
 * Turns each call into one HTTP request through GenericRequest on `port` and keeps no state
 * between calls. Calls that return a value give the request a local variable to fill and return it
 * only when the request succeeded; the setters send a one-field JSON object and pass the request's
 * status back. `port` starts at 0, so it must be filled in first.
 */
#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::meridan_connect {

common::Result<bool> MeridanConnectApiClient::GetReadyForPrint() const {
  ReadyForPrintStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/ready_for_print", "GET", std::nullopt, nullptr, &status));
  return status.ready_for_print;
}

common::Status MeridanConnectApiClient::SetReadyForPrint(bool ready) const {
  return requests::GenericRequest(port, "/ready_for_print", "PUT", common::Json{{"ready_for_print", ready}});
}

common::Result<bool> MeridanConnectApiClient::ToggleReadyForPrint() const {
  bool ready = false;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/ready_for_print/toggle", "POST", std::nullopt, nullptr, &ready));
  return ready;
}

common::Result<Status> MeridanConnectApiClient::GetStatus() const {
  Status status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &status));
  return status;
}

common::Status MeridanConnectApiClient::SetUpdating(bool updating) const {
  return requests::GenericRequest(port, "/updating", "PUT", common::Json{{"updating", updating}});
}

}  // namespace varnod::modules::meridan_connect

#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::meridan_connect {

common::Result<bool> MeridanConnectApiClient::GetReadyForPrint() const {
  ReadyForPrintStatus status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/ready_for_print", "GET", std::nullopt, nullptr, &status));
  return status.ready_for_print;
}

common::Result<bool> MeridanConnectApiClient::ToggleReadyForPrint() const {
  bool ready = false;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/ready_for_print/toggle", "POST", std::nullopt, nullptr, &ready));
  return ready;
}

}  // namespace varnod::modules::meridan_connect

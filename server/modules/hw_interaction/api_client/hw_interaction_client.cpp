/*
 * Fetches heater states and the tool list with one GET each on `port`, which must be set, by
 * Resolve or directly, before either call.
 */
#include "server/modules/hw_interaction/api_client/hw_interaction_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::hw_interaction {

void HwInteractionApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

common::Result<HeatersData> HwInteractionApiClient::GetHeatersState() const {
  HeatersData data;
  // On failure the macro returns the request's error, so the still empty record is not mistaken
  // for an answer.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/heaters", "GET", std::nullopt, nullptr, &data));
  return data;
}

common::Result<std::vector<PrinterToolResponse>> HwInteractionApiClient::GetTools() const {
  std::vector<PrinterToolResponse> tools;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/tools", "GET", std::nullopt, nullptr, &tools));
  return tools;
}

}  // namespace varnod::modules::hw_interaction

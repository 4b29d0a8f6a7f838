/*
 * Each call goes to a bound replacement function or, without one, as a request to the manager at
 * `port`, which Resolve fills. SetTemperature and SetTemperatureImmediately share the replacement
 * `setTarget`, so it cannot tell a staged request from a direct one.
 */
#include "server/modules/table_heat_manager/api_client/table_heat_manager_api_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::table_heat_manager {

void TableHeatManagerApiClient::Resolve() { port = modframe::ResolveModule("table-heat-manager"); }

common::Result<TableHeaterState> TableHeatManagerApiClient::GetState() {
  if (getState) return getState();
  TableHeaterState out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Status TableHeatManagerApiClient::SetTemperature(int target) {
  if (setTarget) return setTarget(target);
  return requests::GenericRequest(port, "/set_target", "POST", common::Json(target));
}

common::Result<double> TableHeatManagerApiClient::SetTemperatureImmediately(int target) {
  if (setTarget) {
    RETURN_IF_ERROR(setTarget(target));
    return static_cast<double>(target);
  }
  common::Json out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/set_target_immediately", "POST", common::Json(target), nullptr, &out));
  // A reply that is not a number reads as 0.0, not as an error.
  return out.is_number() ? out.get<double>() : 0.0;
}

}  // namespace varnod::modules::table_heat_manager

/*
 * Reads the manager's state with one GET of "/" on `port`; a failed request returns its error in
 * place of a state.
 */
#include "server/modules/table_heat_manager/api_client/table_heat_manager_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::table_heat_manager {

common::Result<TableHeaterState> TableHeatManagerApiClient::GetState() const {
  TableHeaterState state;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &state));
  return state;
}

}  // namespace varnod::modules::table_heat_manager

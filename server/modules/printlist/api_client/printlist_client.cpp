#include "server/modules/printlist/api_client/printlist_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::printlist {

common::Result<std::vector<PrintList>> PrintlistApiClient::GetAllPrintLists() const {
  std::vector<PrintList> lists;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_all_printlists", "GET", std::nullopt, nullptr, &lists));
  return lists;
}

common::Result<PrintList> PrintlistApiClient::GetPrintList(const std::string& id) const {
  PrintList list;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_printlist", "POST",
                                           std::optional<common::Json>(common::Json(printlist::GetPrintList{id})), nullptr,
                                           &list));
  return list;
}

}  // namespace varnod::modules::printlist

/*
 * Turns each call on the print-list client into one request to the module listening on `port`.
 * Reads hand GenericRequest a pointer to a local object, which is returned once the request
 * succeeds; plain writes go through Send, which asks for no result. Calls that take a token carry
 * it in a header instead of the body. The client holds no state but `port`, so no call depends on
 * an earlier one, and a failed request returns its error to the caller.
 */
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
  // The `printlist::` is needed: inside this class the bare name GetPrintList finds the method,
  // not the request record.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_printlist", "POST",
                                           std::optional<common::Json>(common::Json(printlist::GetPrintList{id})), nullptr,
                                           &list));
  return list;
}

namespace {
// Callers pass a record straight in; it converts to Json at the call, and that temporary lives
// until Send returns.
common::Status Send(int port, const char* endpoint, const char* method, const common::Json& body) {
  return requests::GenericRequest(port, endpoint, method, std::optional<common::Json>(body));
}
}  // namespace

common::Status PrintlistApiClient::CreatePrintList(const PrintList& list) const {
  return Send(port, "/create_printlist", "PUT", list);
}
common::Status PrintlistApiClient::UpdatePrintList(const PrintList& list) const {
  return Send(port, "/update_printlist", "PUT", list);
}
common::Status PrintlistApiClient::DeletePrintList(const std::string& id) const {
  return Send(port, "/delete_printlist", "DELETE", DeletePrintListRequest{id});
}
common::Status PrintlistApiClient::AddTask(const std::string& list_id, const Task& task) const {
  return Send(port, "/add_task", "PUT", TaskRequest{list_id, task});
}
common::Result<Task> PrintlistApiClient::GetTask(const std::string& list_id, const std::string& uid) const {
  Task task;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_task", "POST",
                                           std::optional<common::Json>(common::Json(TaskRef{list_id, uid})), nullptr, &task));
  return task;
}
common::Status PrintlistApiClient::UpdateTask(const std::string& list_id, const Task& task) const {
  return Send(port, "/update_task", "PUT", TaskRequest{list_id, task});
}
common::Status PrintlistApiClient::DeleteTask(const std::string& list_id, const std::string& uid) const {
  return Send(port, "/delete_task", "DELETE", TaskRef{list_id, uid});
}
// The body names the list and the task but carries no amount, so the size of the step is not
// chosen here.
common::Status PrintlistApiClient::IncrementCompletedTaskCounter(const std::string& list_id,
                                                                 const std::string& uid) const {
  return Send(port, "/increment_task_counter", "PATCH", TaskRef{list_id, uid});
}

namespace {
// The inner braces make a list of values, here with a single one, under the header's name.
requests::Headers TokenHeader(const std::string& token) { return {{"Token", {token}}}; }
}  // namespace

common::Status PrintlistApiClient::BackupAll(const std::string& path, const std::string& token) const {
  // A named local, because the request takes a pointer to the headers; they must live until it
  // returns.
  const requests::Headers h = TokenHeader(token);
  return requests::GenericRequest(port, "/bacukupAll", "PUT", std::optional<common::Json>(common::Json{{"path", path}}), &h);
}
common::Status PrintlistApiClient::LoadAll(const std::string& path, const std::string& token) const {
  const requests::Headers h = TokenHeader(token);
  return requests::GenericRequest(port, "/loadAll", "PUT", std::optional<common::Json>(common::Json{{"path", path}}), &h);
}
common::Result<std::int64_t> PrintlistApiClient::CalculateSpace() const {
  common::Json size;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/calculateSpace", "GET", std::nullopt, nullptr, &size));
  // An answer can be valid JSON and still have the wrong type: 4096 passes, while "4096", 4096.5
  // or null becomes an error before the conversion below.
  if (!size.is_number_integer()) return common::Fail(common::kGenericError, "print lists answered no byte count");
  return size.get<std::int64_t>();
}
common::Status PrintlistApiClient::ResetAll(const std::string& token) const {
  const requests::Headers h = TokenHeader(token);
  return requests::GenericRequest(port, "/reset", "POST", std::nullopt, &h);
}

}  // namespace varnod::modules::printlist

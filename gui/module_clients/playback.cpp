/*
 * Talks to the G-code player module over HTTP for the touchscreen. The JSON converters define the
 * request records, and the client methods send them to the port the client holds, most of them
 * through GenericRequest and two through the module's own client. Failures are returned to the
 * caller; no method here retries.
 */
#include "gui/module_clients/playback.h"

#include "server/modules/dravik_manager/api_client/exchange.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::gui::module_clients {

namespace {

std::optional<common::Json> Body(common::Json j) { return std::optional<common::Json>(std::move(j)); }

}  // namespace

// The path and disable_end_routinez are written in every case; the other fields are left out when
// empty or false. A record with just path "/a" becomes {"path": "/a", "disable_end_routinez":
// false}.
void to_json(common::Json& j, const StartPlayback& s) {
  j = common::Json::object();
  j["path"] = s.path;
  if (!s.recovery.empty()) j["recovery"] = s.recovery;
  if (!s.printlist.empty()) j["printlist"] = s.printlist;
  if (!s.displayed_task_name.empty()) j["displayed_task_name"] = s.displayed_task_name;
  j["disable_end_routinez"] = s.disable_end_routinez;
  if (s.disable_postprint_notify) j["disable_postprint_notify"] = true;
  if (s.disable_min_layer_time) j["disable_min_layer_time"] = true;
  if (s.copy_to_storage) j["copy_to_storage"] = true;
}

// A missing key or a value of the wrong type leaves the field as it was, so start from a fresh
// record to get the defaults. Nothing is reported for skipped values.
void from_json(const common::Json& j, StartPlayback& s) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  if (!j.is_object()) return;
  text("path", s.path);
  text("recovery", s.recovery);
  text("printlist", s.printlist);
  text("displayed_task_name", s.displayed_task_name);
  flag("disable_end_routinez", s.disable_end_routinez);
  flag("disable_postprint_notify", s.disable_postprint_notify);
  flag("disable_min_layer_time", s.disable_min_layer_time);
  flag("copy_to_storage", s.copy_to_storage);
}

// Both fields are optional, so a default record becomes an empty object rather than null.
void to_json(common::Json& j, const RetryFile& r) {
  j = common::Json::object();
  if (!r.path.empty()) j["path"] = r.path;
  if (r.notify) j["notify"] = true;
}

// The port is looked up when this is called. The client then keeps using that port, so call this
// again if the module may have moved.
PlaybackClient PlaybackClient::Resolved() { return {modframe::ResolveModule(modules::gcode_player::kModuleName)}; }

common::Result<Status> PlaybackClient::GetStatus() const { return modules::gcode_player::GCodePlayerApiClient{port}.GetStatus(); }

common::Status PlaybackClient::SendPause() const { return requests::GenericRequest(port, "/pause", "PUT"); }
common::Status PlaybackClient::SendResume() const { return requests::GenericRequest(port, "/resume", "PUT"); }
common::Status PlaybackClient::SendCancel() const { return modules::gcode_player::GCodePlayerApiClient{port}.SendCancel(); }

common::Status PlaybackClient::Start(const StartPlayback& start) const {
  return requests::GenericRequest(port, "/start", "PUT", Body(common::Json(start)));
}

// Sends the path alone, whereas Start also sends disable_end_routinez even when it is false.
common::Status PlaybackClient::StartPath(const std::string& path) const {
  return requests::GenericRequest(port, "/start", "PUT", Body(common::Json{{"path", path}}));
}

common::Status PlaybackClient::StartFromPrintlist(const std::string& printlist,
                                                  const modules::printlist::Task& task) const {
  // Both checks run before the request, so a blank print list or path costs no round trip.
  // Trimming serves the check alone: " p1 " passes and is sent with its spaces.
  if (modules::dravik_manager::TrimSpace(printlist).empty()) return common::Fail(kPlaybackClientError, "printlist is empty");
  if (modules::dravik_manager::TrimSpace(task.task_path).empty()) {
    return common::Fail(kPlaybackClientError, "printlist task path is empty");
  }
  // The task's name is sent even when it is empty, unlike in the StartPlayback converter, which
  // drops empty names.
  return requests::GenericRequest(
      port, "/start", "PUT",
      Body(common::Json{{"path", task.task_path}, {"printlist", printlist}, {"displayed_task_name", task.name}}));
}

common::Status PlaybackClient::StartLast(bool copy_to_storage) const {
  // The flag travels inside a StartLastPlayback record, so that type's converter decides the form
  // of the body.
  return requests::GenericRequest(port, "/start_last", "PUT", Body(common::Json(StartLastPlayback{copy_to_storage})));
}

common::Status PlaybackClient::Retry(const RetryFile& retry) const {
  return requests::GenericRequest(port, "/retry_file", "PUT", Body(common::Json(retry)));
}

common::Result<std::vector<PrintParameter>> PlaybackClient::GetPrintParameters() const {
  std::vector<PrintParameter> params;
  // GenericRequest fills `params` from the reply; on an error the macro returns first, so a partly
  // filled list does not reach the caller.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/playback_modifiers/print_parameters", "GET", std::nullopt, nullptr,
                                           &params));
  return params;
}

common::Status PlaybackClient::SetParameter(const SetPrintParameter& value) const {
  // The same path as GetPrintParameters: GET reads the list, POST changes one value.
  return requests::GenericRequest(port, "/playback_modifiers/print_parameters", "POST", Body(common::Json(value)));
}

common::Result<FilamentSlipoutState> PlaybackClient::GetFilamentSlipoutState() const {
  FilamentSlipoutState state;
  // The reply is read into `state`, which is handed out just when the request succeeded.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/playback_modifiers/state", "GET", std::nullopt, nullptr, &state));
  return state;
}

}  // namespace varnod::gui::module_clients

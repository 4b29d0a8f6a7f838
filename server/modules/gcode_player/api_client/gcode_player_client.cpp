/*
 * Turns each client call into an HTTP-style request through requests::GenericRequest, addressed by
 * the port that Resolve stored in the client. The playback starters that take a path fill a
 * StartPlayback record and meet in StartPlaybackFromPayload, while plain commands go through the
 * local Put helper. Getters pass a local object for the reply to be read into and return it only
 * when the request succeeded. The port is the client's sole state, so Resolve has to run before
 * the first request.
 */
#include "server/modules/gcode_player/api_client/gcode_player_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::gcode_player {

namespace {

// An empty string counts as blank too, since the search then finds nothing and gives npos; " \t"
// is blank, " a" is not.
bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// Passes no reply target, so callers learn only whether the request succeeded. Without a body,
// nullopt is handed on rather than an empty JSON object.
common::Status Put(int port, std::string_view endpoint, const std::optional<common::Json>& body = std::nullopt) {
  return requests::GenericRequest(port, endpoint, "PUT", body);
}

}  // namespace

// The port is looked up once per call and then kept; a client held for long uses the old one until
// Resolve runs again.
void GCodePlayerApiClient::Resolve() { port = modframe::ResolveModule(kModuleName); }

// The client is returned whatever the lookup gave, so check IsAvailable before relying on it.
GCodePlayerApiClient CreateGCodePlayerApiClient() {
  GCodePlayerApiClient client;
  client.Resolve();
  return client;
}

common::Status GCodePlayerApiClient::StartPlayback(const std::string& path) const {
  gcode_player::StartPlayback req;
  req.Path = path;
  return StartPlaybackFromPayload(req);
}

common::Status GCodePlayerApiClient::StartPlaybackWithCopy(const std::string& path, bool copy) const {
  gcode_player::StartPlayback req;
  req.Path = path;
  req.CopyToStorage = copy;
  return StartPlaybackFromPayload(req);
}

common::Status GCodePlayerApiClient::StartPlaybackWithNoEndroutine(const std::string& path) const {
  gcode_player::StartPlayback req;
  req.Path = path;
  req.DisableEndRoutine = true;
  return StartPlaybackFromPayload(req);
}

common::Status GCodePlayerApiClient::StartPlaybackFromPayload(const gcode_player::StartPlayback& req) const {
  return Put(port, "/start", common::Json(req));
}

common::Status GCodePlayerApiClient::StartRecovery(const std::string& path, const RecoveryPlan& plan) const {
  gcode_player::StartPlayback req;
  req.Path = path;
  req.Recovery = plan;
  return StartPlaybackFromPayload(req);
}

// The list id is checked first, so when both are blank the error is "printlist is empty". The
// check trims nothing: " a.gcode" passes and is sent with its leading space.
common::Status GCodePlayerApiClient::StartFromPrintlist(const std::string& printlist, const printlist::Task& task) const {
  if (IsBlank(printlist)) return common::Fail(common::Error("printlist is empty"));
  if (IsBlank(task.task_path)) return common::Fail(common::Error("printlist task path is empty"));
  gcode_player::StartPlayback req;
  req.Path = task.task_path;
  req.Printlist = printlist;
  req.DisplayedTaskName = task.name;
  return StartPlaybackFromPayload(req);
}

common::Status GCodePlayerApiClient::StartLastPlayback(bool copy) const {
  return Put(port, "/start_last", common::Json(gcode_player::StartLastPlayback{copy}));
}

common::Result<Status> GCodePlayerApiClient::GetStatus() const {
  Status status;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "POST", std::nullopt, nullptr, &status));
  return status;
}

common::Status GCodePlayerApiClient::SendPause() const { return Put(port, "/pause"); }
common::Status GCodePlayerApiClient::SendResume() const { return Put(port, "/resume"); }
common::Status GCodePlayerApiClient::SendCancel() const { return Put(port, "/cancel"); }

common::Status GCodePlayerApiClient::RetryFile(const std::string& path) const { return RetryFileWithNotify(path, false); }

common::Status GCodePlayerApiClient::RetryFileWithNotify(const std::string& path, bool notify) const {
  return Put(port, "/retry_file", common::Json(gcode_player::RetryFile{path, notify}));
}

common::Status GCodePlayerApiClient::ReloadSpeedMode() const { return Put(port, "/speed_mode"); }

common::Status GCodePlayerApiClient::SendZOffsetAdjust(double value) const {
  return requests::GenericRequest(port, "/playback_modifiers/z_offset", "POST", common::Json{{"value", value}});
}

common::Result<FilamentSlipoutState> GCodePlayerApiClient::GetFilamentSlipoutState() const {
  FilamentSlipoutState state;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/playback_modifiers/state", "GET", std::nullopt, nullptr, &state));
  return state;
}

// A failed request leaves through the macro, so an empty vector in a successful result comes from
// the reply, not from an error.
common::Result<std::vector<playback::PrintParameter>> GCodePlayerApiClient::GetPrintParameters() const {
  std::vector<playback::PrintParameter> params;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/playback_modifiers/print_parameters", "GET", std::nullopt, nullptr,
                                           &params));
  return params;
}

// Shares its endpoint with GetPrintParameters; only the verb separates reading from changing.
// Neither id nor value is checked here before sending.
common::Status GCodePlayerApiClient::SetPrintParameter(const std::string& id, int value) const {
  return requests::GenericRequest(port, "/playback_modifiers/print_parameters", "POST",
                                  common::Json(playback::SetPrintParameter{id, value}));
}

}  // namespace varnod::modules::gcode_player

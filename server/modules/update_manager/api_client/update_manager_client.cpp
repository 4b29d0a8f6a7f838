/*
 * Turns each update manager operation into one request to the port held in the client. Reads go
 * through Get, which has the reply decoded into a typed value; changes send their argument as a
 * JSON body, except the cancel, which has none. Nothing is cached, so each read asks the service
 * again.
 */
#include "server/modules/update_manager/api_client/update_manager_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::update_manager {

namespace {

template <typename T>
common::Result<T> Get(int port, const char* path) {
  T out{};
  // An error returns here, so a partly filled `out` never reaches the caller.
  RETURN_IF_ERROR(requests::GenericRequest(port, path, "GET", std::nullopt, nullptr, &out));
  return out;
}

}  // namespace

common::Result<Firmware> UpdateManagerApiClient::GetFirmware() const { return Get<Firmware>(Port, "/firmware"); }
common::Status UpdateManagerApiClient::StartUpdate(const Firmware& f) const {
  return requests::GenericRequest(Port, "/update", "POST", std::optional<common::Json>(f));
}
common::Result<std::vector<Overlay>> UpdateManagerApiClient::GetOverlays() const { return Get<std::vector<Overlay>>(Port, "/overlays"); }
common::Status UpdateManagerApiClient::StartOverlay(const Overlay& o) const {
  return requests::GenericRequest(Port, "/overlays", "POST", std::optional<common::Json>(o));
}
common::Result<std::vector<RemoteFirmware>> UpdateManagerApiClient::ListOnlineFirmware() const {
  return Get<std::vector<RemoteFirmware>>(Port, "/online/firmwares");
}
common::Status UpdateManagerApiClient::DownloadFirmware(const RemoteFirmware& f) const {
  return requests::GenericRequest(Port, "/online/download", "POST", std::optional<common::Json>(f));
}
common::Result<DownloadState> UpdateManagerApiClient::GetDownload() const { return Get<DownloadState>(Port, "/online/download"); }
// One path serves three verbs: POST begins a download, GET reads its state and DELETE cancels it.
common::Status UpdateManagerApiClient::CancelDownload() const { return requests::GenericRequest(Port, "/online/download", "DELETE"); }

// The port is resolved once, here; a client that is kept goes on using that number.
UpdateManagerApiClient CreateUpdateManagerApiClient() { return UpdateManagerApiClient{modframe::ResolveModule(kModuleName)}; }

}  // namespace varnod::modules::update_manager

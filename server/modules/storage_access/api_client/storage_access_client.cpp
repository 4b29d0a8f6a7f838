/*
 * Turns calls on a client that holds only a port into HTTP requests and decodes the JSON replies.
 * A failed request is passed on as the error result, so a value comes back only after a reply was
 * decoded. The fan speed calls share two helpers and differ just in their path, and the cloned
 * store is built from the dump.
 */
#include "server/modules/storage_access/api_client/storage_access_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::storage_access {

namespace {

common::Result<double> GetSpeed(int port, const char* path) {
  GCodeFanSpeed speed;
  RETURN_IF_ERROR(requests::GenericRequest(port, path, "GET", std::nullopt, nullptr, &speed));
  return speed.value;
}

// The whole percent is sent on unchecked; the range from 0 to 100 is enforced by the module, whose
// refusal returns as an error.
common::Status SetSpeed(int port, const char* path, int speed) {
  return requests::GenericRequest(port, path, "POST", std::optional<common::Json>(GCodeFanSpeed{static_cast<double>(speed)}));
}

}  // namespace

common::Result<storage::Dump> StorageAccessApiClient::GetDump() const {
  common::Json body;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/", "GET", std::nullopt, nullptr, &body));
  storage::Dump dump;
  // A reply that is not an object gives an empty dump, not an error.
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) dump[it.key()] = it.value();
  }
  return dump;
}

common::Result<std::unique_ptr<storage::Storage>> StorageAccessApiClient::GetClonedStorage() const {
  const storage::Dump dump = TRY(GetDump());
  auto clone = std::make_unique<storage::Storage>();
  clone->LoadFromDump(dump);
  return clone;
}

common::Result<std::vector<NozzleSetting>> StorageAccessApiClient::GetNozzles() const {
  std::vector<NozzleSetting> out;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/nozzles", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Status StorageAccessApiClient::SetNozzle(std::int64_t tool, std::int64_t nozzle_type) const {
  return requests::GenericRequest(port, "/nozzles", "POST", std::optional<common::Json>(NozzleSetting{tool, nozzle_type}));
}

common::Result<double> StorageAccessApiClient::GetIntake() const { return GetSpeed(port, "/gcode/intake"); }
common::Status StorageAccessApiClient::SetIntake(int speed) const { return SetSpeed(port, "/gcode/intake", speed); }
common::Result<double> StorageAccessApiClient::GetRecirculation() const { return GetSpeed(port, "/gcode/recirculation"); }
common::Status StorageAccessApiClient::SetRecirculation(int speed) const {
  return SetSpeed(port, "/gcode/recirculation", speed);
}

StorageAccessApiClient CreateStorageAccessApiClient() {
  // The port is looked up once and copied in; later calls do not look it up again.
  return StorageAccessApiClient{modframe::ResolveModule(kModuleName)};
}

}  // namespace varnod::modules::storage_access

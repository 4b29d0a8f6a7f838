/*
 * Forwards lock changes and state reads to the watchdog's HTTP routes on `port`, so Resolve or the
 * constructor that takes a port must come before a call that goes over the network.
 */
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::heater_sensor_watchdog {

void HeaterSensorWatchDogLocalApiClient::Resolve() { port = modframe::ResolveModule(kClientModuleName); }

common::Status HeaterSensorWatchDogLocalApiClient::setLock(bool lock) {
  const requests::Headers headers{{"Token", {token}}};
  return requests::GenericRequest(port, "/lock", "POST", common::Json(lock), &headers);
}

common::Status HeaterSensorWatchDogLocalApiClient::LockHeaterSwap() { return setLock(true); }
common::Status HeaterSensorWatchDogLocalApiClient::UnlockHeaterSwap() { return setLock(false); }

common::Result<std::map<std::string, hwdata::HeaterType>> HeaterSensorWatchDogLocalApiClient::GetHeatersState() {
  // A bound function answers in place of the request, so neither port nor token matters then;
  // otherwise the reply's plain strings are wrapped as HeaterType, section by section.
  if (heaters) return heaters();
  std::map<std::string, std::string> types;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/state", "GET", std::nullopt, nullptr, &types));
  std::map<std::string, hwdata::HeaterType> out;
  for (auto& [section, type] : types) out.emplace(section, hwdata::HeaterType(std::move(type)));
  return out;
}

}  // namespace varnod::modules::heater_sensor_watchdog

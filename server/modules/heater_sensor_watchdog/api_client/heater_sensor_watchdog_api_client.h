// The client of the heater-sensor watchdog ("heater-sensor-watchdog"): the sensor kind
// assumed for each heater, and the lock that freezes the kinds and arms the checker.
// Locking is for the server's own modules: the client sends the process's private
// token, without which the watchdog refuses a lock change.
//
// The simulation worker of the print-time calculator binds `heaters` to a fixed map.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/error.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"

namespace varnod::modules::heater_sensor_watchdog {

inline constexpr char kClientModuleName[] = "heater-sensor-watchdog";

class HeaterSensorWatchDogLocalApiClient final : public gcode_handling::services::HeaterSensorWatchDogLocalApiClient {
 public:
  using HeatersFunc = std::function<common::Result<std::map<std::string, hwdata::HeaterType>>()>;

  HeaterSensorWatchDogLocalApiClient() = default;
  HeaterSensorWatchDogLocalApiClient(int port, std::string private_token)
      : port(port), token(std::move(private_token)) {}

  int port = 0;
  std::string token;  // the process's private token
  HeatersFunc heaters;

  // Looks the watchdog up through the resolver.
  void Resolve();

  // Each lock is one holder; the checker runs while any holder has not unlocked.
  common::Status LockHeaterSwap();
  common::Status UnlockHeaterSwap();
  // Section name -> "PT500", "PT1000" or "NONE".
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override;

 private:
  common::Status setLock(bool lock);
};

}  // namespace varnod::modules::heater_sensor_watchdog

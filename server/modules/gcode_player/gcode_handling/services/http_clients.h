// The HTTP forms of the services: one GenericRequest per operation to the module's
// port on the server host. A client made with port 0 (the module was not found) fails
// every call with "port never got resolved".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/logger/api_client/logger_api_client.h"

namespace varnod::modules::gcode_handling::services {

inline constexpr char kHwInteractionModule[] = "hw-interaction-module";
inline constexpr char kTableHeatManagerModule[] = "table-heat-manager";
inline constexpr char kHeaterSensorWatchdogModule[] = "heater-sensor-watchdog";
inline constexpr char kPidCalibratorModule[] = "pid-calibrator";

// GET "/heaters", PUT "/objects" {"objects": names}.
class HttpHwInteractionApiClient final : public HwInteractionApiClient {
 public:
  explicit HttpHwInteractionApiClient(int port) : port_(port) {}
  common::Result<HeatersData> GetHeatersState() override;
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override;

 private:
  int port_;
};

// GET "/", POST "/set_target" and "/set_target_immediately" with the target as body.
class HttpTableHeatManagerApiClient final : public TableHeatManagerApiClient {
 public:
  explicit HttpTableHeatManagerApiClient(int port) : port_(port) {}
  common::Result<TableHeaterState> GetState() override;
  common::Status SetTemperature(int target) override;
  common::Result<double> SetTemperatureImmediately(int target) override;

 private:
  int port_;
};

// GET "/state".
class HttpHeaterSensorWatchDogClient final : public HeaterSensorWatchDogLocalApiClient {
 public:
  explicit HttpHeaterSensorWatchDogClient(int port) : port_(port) {}
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override;

 private:
  int port_;
};

// POST "/start", GET "/await"; the calibrator is looked up by name at each call, as
// it runs only on the printer itself.
class HttpPIDCalibratorApiClient final : public PIDCalibratorApiClient {
 public:
  common::Status StartPIDCalibration(const PIDStart& start) override;
  common::Status AwaitPIDCalibration() override;
  common::Status AwaitPIDCalibrationOf(const std::string& heater) override;
};

// GET "/await?heater=..." of the calibrator at `port`: the request's error, or how the
// heater's last calibration ended (pid_calibrator::OutcomeStatus).
common::Status AwaitPIDOutcome(int port, const std::string& heater);

// The event-log module under one source byte. The module is looked up at the first
// event, not when the library is built: most libraries never record one.
class NamedEventLogClient final : public EventLogApiClient {
 public:
  explicit NamedEventLogClient(std::uint8_t source) : source_(source) {}
  common::Status AddEvent(std::uint32_t code, const std::string& additional_data) override;

 private:
  std::uint8_t source_;
  std::mutex mu_;
  std::optional<logger::NamedLoggerApiClient> client_;
};

}  // namespace varnod::modules::gcode_handling::services

/*
 * Sends each service call as a request to the module's port and turns the reply into the caller's
 * type. Calls that return data let GenericRequest fill a local value and return it only if the
 * request succeeded; otherwise RETURN_IF_ERROR passes the error on. The clients keep no state
 * between calls, except the event log client, which holds on to its logger client once it is made.
 */
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::gcode_handling::services {

common::Result<HeatersData> HttpHwInteractionApiClient::GetHeatersState() {
  HeatersData out;
  RETURN_IF_ERROR(requests::GenericRequest(port_, "/heaters", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<common::Json> HttpHwInteractionApiClient::GetObjects(const std::vector<std::string>& names) {
  common::Json out;
  RETURN_IF_ERROR(requests::GenericRequest(port_, "/objects", "PUT", common::Json{{"objects", names}}, nullptr, &out));
  return out;
}

common::Result<TableHeaterState> HttpTableHeatManagerApiClient::GetState() {
  TableHeaterState out;
  RETURN_IF_ERROR(requests::GenericRequest(port_, "/", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Status HttpTableHeatManagerApiClient::SetTemperature(int target) {
  return requests::GenericRequest(port_, "/set_target", "POST", common::Json(target));
}

common::Result<double> HttpTableHeatManagerApiClient::SetTemperatureImmediately(int target) {
  common::Json out;
  // The reply is taken as plain JSON, so one that is not a number does not fail the call: 61.5
  // comes back as 61.5, null as 0.0. A caller cannot tell that 0.0 from a real zero.
  RETURN_IF_ERROR(requests::GenericRequest(port_, "/set_target_immediately", "POST", common::Json(target), nullptr, &out));
  return out.is_number() ? out.get<double>() : 0.0;
}

common::Result<std::map<std::string, hwdata::HeaterType>> HttpHeaterSensorWatchDogClient::GetHeatersState() {
  std::map<std::string, std::string> types;
  RETURN_IF_ERROR(requests::GenericRequest(port_, "/state", "GET", std::nullopt, nullptr, &types));
  std::map<std::string, hwdata::HeaterType> out;
  for (auto& [section, type] : types) out.emplace(section, hwdata::HeaterType(std::move(type)));
  return out;
}

common::Status HttpPIDCalibratorApiClient::StartPIDCalibration(const PIDStart& start) {
  return requests::GenericRequest(modframe::ResolveModule(kPidCalibratorModule), "/start", "POST", common::Json(start));
}

common::Status HttpPIDCalibratorApiClient::AwaitPIDCalibration() {
  return requests::GenericRequest(modframe::ResolveModule(kPidCalibratorModule), "/await", "GET");
}

common::Status HttpPIDCalibratorApiClient::AwaitPIDCalibrationOf(const std::string& heater) {
  return AwaitPIDOutcome(modframe::ResolveModule(kPidCalibratorModule), heater);
}

common::Status AwaitPIDOutcome(int port, const std::string& heater) {
  pid_calibrator::PIDOutcome outcome;
  // The name is escaped because a space or "&" in it would otherwise break the query string.
  RETURN_IF_ERROR(requests::GenericRequest(port, "/await?heater=" + requests::QueryEscape(heater), "GET",
                                           std::nullopt, nullptr, &outcome));
  // The request has succeeded here, but the calibration itself may still have failed; that result
  // is in the outcome.
  return pid_calibrator::OutcomeStatus(outcome);
}

common::Status NamedEventLogClient::AddEvent(std::uint32_t code, const std::string& additional_data) {
  // Held over both the creation and the send, so simultaneous first events make one client, and
  // events sent through this object go one at a time.
  std::lock_guard lock(mu_);
  if (!client_) client_.emplace(logger::CreateNamedLoggerApiClient(source_));
  return client_->AddEvent(code, additional_data);
}

}  // namespace varnod::modules::gcode_handling::services

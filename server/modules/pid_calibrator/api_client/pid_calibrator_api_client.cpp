#include "server/modules/pid_calibrator/api_client/pid_calibrator_api_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"

namespace varnod::modules::pid_calibrator {

common::Status PIDCalibratorApiClient::StartPIDCalibration(const std::string& heater, int target) {
  return StartPIDCalibration(PIDStart{heater, target});
}

common::Status PIDCalibratorApiClient::StartPIDCalibration(const PIDStart& start) {
  return requests::GenericRequest(port, "/start", "POST", common::Json(start));
}

common::Status PIDCalibratorApiClient::AwaitPIDCalibration() { return requests::GenericRequest(port, "/await", "GET"); }

common::Status PIDCalibratorApiClient::AwaitPIDCalibrationOf(const std::string& heater) {
  return gcode_handling::services::AwaitPIDOutcome(port, heater);
}

PIDCalibratorApiClient CreatePIDCalibratorApiClient() {
  return PIDCalibratorApiClient(modframe::ResolveModule("pid-calibrator"));
}

}  // namespace varnod::modules::pid_calibrator

// The client of the PID calibrator ("pid-calibrator"): the calibration procedures start
// one calibration per heater and then wait for all of them.
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/pid_calibrator/models/models.h"

namespace varnod::modules::pid_calibrator {

class PIDCalibratorApiClient final : public gcode_handling::services::PIDCalibratorApiClient {
 public:
  explicit PIDCalibratorApiClient(int port = 0) : port(port) {}

  int port = 0;

  common::Status StartPIDCalibration(const std::string& heater, int target);
  common::Status StartPIDCalibration(const PIDStart& start) override;
  // Blocks, without a time limit, while calibrations run.
  common::Status AwaitPIDCalibration() override;
  common::Status AwaitPIDCalibrationOf(const std::string& heater) override;
};

// A client with the calibrator's port looked up through the resolver.
PIDCalibratorApiClient CreatePIDCalibratorApiClient();

}  // namespace varnod::modules::pid_calibrator

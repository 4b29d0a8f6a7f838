// The records of the PID calibrator ("pid-calibrator") that both it and its callers use.
#pragma once

#include <string>

#include "common/json.h"

namespace varnod::modules::pid_calibrator {

// The body of POST "/start": a tool's motion-host name and the calibration target (°C).
struct PIDStart {
  std::string HeaterName;
  int Target = 0;
  bool operator==(const PIDStart&) const = default;
  JSON_RECORD(PIDStart, HeaterName, Target)
};

}  // namespace varnod::modules::pid_calibrator

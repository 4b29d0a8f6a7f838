// The records of the PID calibrator ("pid-calibrator") that both it and its callers use.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::pid_calibrator {

// The body of POST "/start": a tool's motion-host name and the calibration target (°C).
struct PIDStart {
  std::string HeaterName;
  int Target = 0;
  bool operator==(const PIDStart&) const = default;
  JSON_RECORD(PIDStart, HeaterName, Target)
};

// The answer of GET "/await?heater=NAME" once no calibration runs: whether the last
// calibration of that tool stored gains, and why it did not. The motion host can end a
// calibration without gains (a heater fault, a lost connection, no result in time),
// and only the calibrator sees it.
struct PIDOutcome {
  std::string HeaterName;
  bool Calibrated = false;
  std::string Error;
  bool operator==(const PIDOutcome&) const = default;
  JSON_RECORD(PIDOutcome, HeaterName, Calibrated, Error)
};

inline constexpr common::ErrorKind kNoGains{"pid calibration without gains"};
inline constexpr char kNeverCalibrated[] = "no calibration of %s has run";

// Ok for a calibrated outcome, else an error of kind kNoGains with the outcome's reason.
common::Status OutcomeStatus(const PIDOutcome& outcome);

}  // namespace varnod::modules::pid_calibrator

#include "server/modules/pid_calibrator/models/models.h"

namespace varnod::modules::pid_calibrator {

common::Status OutcomeStatus(const PIDOutcome& outcome) {
  if (outcome.Calibrated) return common::Ok();
  return common::Fail(kNoGains, outcome.Error.empty() ? "the calibration stored no gains" : outcome.Error);
}

}  // namespace varnod::modules::pid_calibrator

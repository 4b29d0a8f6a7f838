// The client of the print-time calculator, as the touchscreen times a job file: start a
// session, read it until it ends, cancel it when the answer is no longer wanted. Its users
// fill `port` from ResolveModule("time-calculator").
#pragma once

#include <string>

#include "common/error.h"
#include "server/modules/time_calculator/models/models.h"

namespace varnod::modules::time_calculator {

inline constexpr common::ErrorKind kTimeCalculationError{"time_calculation"};

struct TimeCalculatorApiClient {
  int port = 0;

  // POST "/calculate_duraton_file" (the path spelled so), with "?cache_key=" and the
  // escaped key when the key is not empty: equal keys share one session and its result.
  // The new session's id.
  common::Result<std::string> CalculatePrintTimeOfFileWithCacheKey(const std::string& path,
                                                                   const std::string& cache_key) const;
  common::Result<TimeCalculationSessionData> GetTimeCalculationSessionData(const std::string& id) const;
  common::Status CancelTimeCalculationSessionData(const std::string& id) const;
};

// "time calculation cancelled" for a cancelled session; "time calculation failed: %s"
// (the errors joined by "; ") for one that reports errors and no print time; else none.
common::Status SessionResultError(const TimeCalculationSessionData& session);

}  // namespace varnod::modules::time_calculator

// The records of the print-time calculator ("time-calculator") that its clients read.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::time_calculator {

inline constexpr char kModuleName[] = "time-calculator";

// One calculation session. The keys are the field names.
struct TimeCalculationSessionData {
  std::string ID;
  std::string TaskPath;
  int Progress = 0;  // 0 to 99 while running, 100 once finished
  bool Cancelled = false;
  double CurrentTime = 0;  // simulated seconds reached
  double PrintTime = 0;    // the result in seconds
  std::string CommandHitTime;  // RFC 3339; the zero time when not a till-hit session
  bool HitEof = false;
  std::vector<std::string> Errors;
  bool operator==(const TimeCalculationSessionData&) const = default;
  JSON_RECORD(TimeCalculationSessionData, ID, TaskPath, Progress, Cancelled, CurrentTime, PrintTime,
              CommandHitTime, HitEof, Errors)
};

}  // namespace varnod::modules::time_calculator

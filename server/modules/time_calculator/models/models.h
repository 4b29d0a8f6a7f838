// The records of the print-time calculator ("time-calculator") that its clients read.
#pragma once

#include <map>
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

// The body of a till-hit request. The keys are the field names.
struct CommandReachRequest {
  std::string ReadingID;     // the line stream the print is played through
  std::string ReqStartTime;  // RFC 3339; when the caller asked (the zero time: not given)
  std::string Command;       // the command word looked for, any letter case ("T11")
  std::map<std::string, common::Json> StorageDump;  // the caller's copy of the settings
  std::vector<std::string> BeforeStartCommands;     // job lines played before the replay
  bool operator==(const CommandReachRequest&) const = default;
  JSON_RECORD(CommandReachRequest, ReadingID, ReqStartTime, Command, StorageDump, BeforeStartCommands)
};

}  // namespace varnod::modules::time_calculator

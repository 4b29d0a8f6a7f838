// The records of the print-time calculator ("time-calculator") that its clients read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  std::vector<std::string> Errors;  // "line %d: %s" (line 0: the set-up before the job)
  // What a print of the job does with those lines (of those after the reading's line,
  // for a calculation beyond a reading): the first line the printer refuses, where a
  // print ends (0: none), and how many lines hold a word the printer does not know,
  // which a print skips and goes on. A calculation that failed names no line of its
  // own failure.
  std::uint32_t StopLine = 0;
  int SkippedLines = 0;
  bool operator==(const TimeCalculationSessionData&) const = default;
  JSON_RECORD(TimeCalculationSessionData, ID, TaskPath, Progress, Cancelled, CurrentTime, PrintTime,
              CommandHitTime, HitEof, Errors, StopLine, SkippedLines)
};

// The job line an error of a calculation names ("line %d: ..."); none for a message
// that names none.
inline std::optional<std::uint32_t> ErrorLine(std::string_view error) {
  constexpr std::string_view kPrefix = "line ";
  if (!error.starts_with(kPrefix)) return std::nullopt;
  std::uint64_t n = 0;
  std::size_t i = kPrefix.size();
  for (; i < error.size() && error[i] >= '0' && error[i] <= '9'; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(error[i] - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (i == kPrefix.size() || i >= error.size() || error[i] != ':') return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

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

// The client of the print-time calculator ("time-calculator"): start a session, read it
// until it ends, cancel it when the answer is no longer wanted. Its users fill `port`
// from ResolveModule("time-calculator"). One record serves any number of tasks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/modules/time_calculator/models/models.h"

namespace varnod::modules::time_calculator {

inline constexpr common::ErrorKind kTimeCalculationError{"time_calculation"};

// Points in time as the records carry them: RFC 3339 with nanoseconds, in UTC. The zero
// time ("0001-01-01T00:00:00Z") stands for "none" and reads as nullopt.
std::string FormatTime(std::optional<common::Clock::WallTime> t);
common::Result<std::optional<common::Clock::WallTime>> ParseTime(std::string_view text);
inline constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

struct TimeCalculatorApiClient {
  int port = 0;

  // The session ids of the four kinds. The WithCacheKey forms append "?cache_key=" and
  // the escaped key when it is not empty: equal keys share one session and its result.
  common::Result<std::string> CalculatePrintTimeOfReading(const std::string& reading) const;
  common::Result<std::string> CalculatePrintTimeOfReadingWithCacheKey(const std::string& reading,
                                                                      const std::string& cache_key) const;
  common::Result<std::string> CalculatePrintTimeBeyondReadingID(const std::string& reading) const;
  common::Result<std::string> CalculatePrintTimeBeyondReadingIDWithCacheKey(const std::string& reading,
                                                                            const std::string& cache_key) const;
  common::Result<std::string> CalculatePrintTimeOfFile(const std::string& path) const;
  // POST "/calculate_duraton_file" (the path spelled so).
  common::Result<std::string> CalculatePrintTimeOfFileWithCacheKey(const std::string& path,
                                                                   const std::string& cache_key) const;
  // The time until the running print reaches the next line with `command`; the request
  // carries now, a dump of this process's settings store and `before_start`. For callers
  // inside the server process.
  common::Result<std::string> CalculateTillHitCommand(const std::string& command, const std::string& reading,
                                                      const std::vector<std::string>& before_start) const;
  common::Result<TimeCalculationSessionData> GetTimeCalculationSessionData(const std::string& id) const;
  common::Status CancelTimeCalculationSessionData(const std::string& id) const;

  // Reads the session at once and then every 100 ms until it is finished or cancelled:
  // its last record and true. An empty record and false when `stop` fires or after 30
  // answers "not found" in a row (about 3 s). `update` sees every record read.
  std::pair<TimeCalculationSessionData, bool> WaitForTimeCalcEnd(
      const std::string& id, const common::Signal* stop,
      const std::function<void(const TimeCalculationSessionData&)>& update = nullptr) const;
};

// "time calculation cancelled" for a cancelled session; "time calculation failed: %s"
// (the errors joined by "; ") for one that reports errors and no print time; else none.
common::Status SessionResultError(const TimeCalculationSessionData& session);

// The session as the time a print takes to the job's end: SessionResultError, or, when
// a print of the job stops at a line the printer refuses, "the print stops at %s" with
// that line's first error ("line %d: ..."): the time past it is no print's. Lines a
// print skips leave the time standing.
common::Status PrintToEndError(const TimeCalculationSessionData& session);

}  // namespace varnod::modules::time_calculator

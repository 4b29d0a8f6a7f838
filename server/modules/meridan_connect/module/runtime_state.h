// The printer's runtime picture as the slicer link caches it, and the remaining-time
// estimate of the running job.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnod::modules::meridan_connect {

// What the last refresh learnt of the playback.
struct playbackRuntimeState {
  std::string ReadingID;
  std::string TaskPath;
  std::string TaskName;
  std::uint32_t CurrentLine = 0;
  int TotalLines = 0;
  float Progress = 0;  // percent, 0..100
};

// Degrees Celsius: first tool, second tool, chamber, bed.
struct printerTemperatures {
  float T1 = 0;
  float T2 = 0;
  float Chamber = 0;
  float Bed = 0;
};

// The remaining-time estimate of the running job: one time-calculator run per playback
// reading, then counted down by the clock. Time points are of the module's clock; an
// empty one means "none" (a clock may well read zero).
struct printTimeEstimateState {
  std::string ReadingID;  // trimmed reading id the estimate belongs to
  std::string SessionID;  // open time-calculator session, empty when none
  double PrintTime = 0;   // seconds the rest of the job takes, from CalculatedAt
  std::optional<std::chrono::steady_clock::time_point> CalculatedAt;
  std::chrono::nanoseconds PenaltyAtStart{0};  // the playback's time penalty at the start
  std::optional<std::chrono::steady_clock::time_point> NextAttempt;  // after a failure
  bool Calculating = false;
  // The calculation ended without a time to the job's end (the print stops at a line ahead,
  // or the calculation failed outright): asking again gives the same answer.
  bool NoTime = false;
  // Raised by every start and reset: a task's result counts only under its own generation.
  std::uint64_t Generation = 0;
};

}  // namespace varnod::modules::meridan_connect

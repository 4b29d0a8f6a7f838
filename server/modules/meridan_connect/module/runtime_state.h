// The printer's runtime picture as the slicer link caches it, and the remaining-time
// estimate of the running job.
#pragma once

#include <chrono>
#include <cstdint>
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

// The remaining-time estimate of the running job.
struct printTimeEstimateState {
  std::string readingID;
  bool running = false;
  bool available = false;
  std::chrono::nanoseconds estimate{0};
  std::chrono::steady_clock::time_point at{};
};

}  // namespace varnod::modules::meridan_connect

// Conversion between print time and a microcontroller's 64-bit clock under a clock
// estimate: clock = conv_clock + (time - conv_time) * est_freq.
#pragma once

#include <cstdint>

namespace zelto::chelper {

struct clock_estimate {
  uint64_t conv_clock;
  double conv_time;
  double est_freq;
};

inline void clock_fill(clock_estimate* ce, double est_freq, double conv_time, uint64_t conv_clock) {
  ce->est_freq = est_freq;
  ce->conv_time = conv_time;
  ce->conv_clock = conv_clock;
}

inline uint64_t clock_from_time(const clock_estimate* ce, double time) {
  return ce->conv_clock + static_cast<uint64_t>(static_cast<int64_t>((time - ce->conv_time) * ce->est_freq + 0.5));
}

inline double clock_to_time(const clock_estimate* ce, uint64_t clock) {
  return ce->conv_time + static_cast<double>(static_cast<int64_t>(clock - ce->conv_clock)) / ce->est_freq;
}

}  // namespace zelto::chelper

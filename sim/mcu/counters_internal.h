// The board's pulse counters.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// A counter polls its pin every poll_ticks from its query clock on and reports every
// sample_ticks, the first report at the query clock. Pulses a test adds are counted at
// the first poll at or after the moment they were added; the count is 32 bits wide and
// wraps.
struct SimMcu::CounterObj {
  std::string pin;
  int pull_up = 0;
  bool active = false;
  std::uint64_t first_poll = 0;
  std::uint32_t poll_ticks = 0;
  std::uint32_t sample_ticks = 0;
  std::uint64_t report_clock = 0;
  std::uint32_t count = 0;
  std::uint64_t count_clock = 0;  // the poll that counted the most recent pulse
  std::deque<std::pair<std::uint64_t, std::uint64_t>> pending;  // (poll clock, pulses)

  // The first poll at or after `clock`.
  std::uint64_t PollAt(std::uint64_t clock) const {
    if (clock <= first_poll || poll_ticks == 0) return first_poll;
    return first_poll + (clock - first_poll + poll_ticks - 1) / poll_ticks * poll_ticks;
  }
};

}  // namespace sim::mcu

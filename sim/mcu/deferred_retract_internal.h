// The board's deferred retract engine: back-off step lists loaded per stepper, armed on
// a trsync, run by the board itself when that trsync fires on an endstop.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/mcu/simmcu.h"
#include "sim/mcu/step_segments_internal.h"

namespace sim::mcu {

struct SimMcu::DeferredRetractObj {
  using Segment = StepSegment;
  struct Load {
    bool loaded = false;
    bool dir = false;
    std::vector<Segment> segments;
  };
  std::vector<int> stepper_oids;  // by index; -1 until added
  std::vector<Load> loads;        // by index
  bool armed = false;
  int trsync_oid = 0;
  std::uint32_t delay_ticks = 0;
  std::uint16_t seq = 0;
  bool busy = false;               // the back-off runs
  std::uint64_t done_clock = 0;    // its last step
  bool done = false;
  bool moved = false;
};

}  // namespace sim::mcu

// Step lists that the board runs on its own (deferred retract, deferred probe): the
// compressed segments the host loads ahead of time.
#pragma once

#include <cstdint>

namespace sim::mcu {

struct StepSegment {
  std::uint32_t interval = 0;
  std::uint32_t count = 0;
  std::int32_t add = 0;
};

}  // namespace sim::mcu

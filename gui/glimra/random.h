// The random source of the GUI process: uniform doubles in [0, 1) from 53 random bits and
// uniform integers below a bound, seeded from the system (no fixed seed). Widgets take it
// from here so that tests can put a scripted source in its place.
#pragma once

#include <cstdint>

namespace varnod::gui::glimra {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t Uint64() = 0;

  // 53 random bits scaled to [0, 1).
  double Float64() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }
  // Uniform in [0, bound), without the bias of a plain remainder; 0 for a bound of 0.
  std::uint64_t Below(std::uint64_t bound);
};

RandomSource& ProcessRandom();
void SetProcessRandom(RandomSource* source);  // null restores the process's own source

}  // namespace varnod::gui::glimra

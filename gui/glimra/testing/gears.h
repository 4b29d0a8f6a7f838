// The yardstick of the frame-loop benchmarks: an animated GLES 2 scene that costs what
// an ordinary small 3D demo costs on the same GL driver, so that the touchscreen's CPU a
// frame can be read as a ratio on any machine. Three meshing gears, lit per vertex and
// depth-tested, turn a little every frame in a window of the touchscreen's size; nothing
// else runs. Benchmarks only: the GUI never draws it.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/error.h"

namespace varnod::gui::glimra::testing {

struct GearsFigures {
  double wall = 0;           // seconds measured
  double cpu = 0;            // CPU seconds of the process over that time (GL threads included)
  std::uint64_t frames = 0;  // frames drawn and swapped
  double CpuMsPerFrame() const { return frames > 0 ? 1000 * cpu / static_cast<double>(frames) : 0; }
};

// Opens a w x h window on the display in DISPLAY, draws the gears as fast as the swap
// allows for `warm_up`, then measures for `measure`. The window is gone on return.
common::Result<GearsFigures> RunGears(int w, int h, std::chrono::milliseconds warm_up,
                                      std::chrono::milliseconds measure);

// The process's CPU seconds so far (every thread).
double ProcessCpuSeconds();

}  // namespace varnod::gui::glimra::testing

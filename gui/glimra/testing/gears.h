// The yardsticks of the touchscreen's benchmarks, so that its figures can be read as
// ratios on any machine: an animated GLES 2 scene that costs what an ordinary small 3D
// demo costs on the same GL driver (three meshing gears, lit per vertex and depth-tested,
// turning a little every frame in a window of the touchscreen's size), and a still window
// that redraws once a second and asks the server twice a second, what an idle screen
// needs at the least. Benchmarks only: the GUI never draws them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

// Opens a w x h window, then for `measure` clears and swaps it once a second and calls
// `poll` twice a second, sleeping in between.
common::Result<GearsFigures> RunIdleWindow(int w, int h, const std::function<void()>& poll,
                                           std::chrono::milliseconds measure);

// The process's CPU seconds so far (every thread).
double ProcessCpuSeconds();

}  // namespace varnod::gui::glimra::testing

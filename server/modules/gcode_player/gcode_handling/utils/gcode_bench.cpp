// The tokenizer's move path on a million slicer lines: each line through the parse the
// dialect parsers use, and through the playback's move check. The figure to hold is
// under 200 ns per line with no heap allocation per move. One iteration is the million
// lines, so its time in milliseconds reads as nanoseconds per line; "allocs_per_line"
// counts every operator new while the lines are parsed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/slicer_lines.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; the compiler's pairing
// check cannot see that they belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace varnod::modules::gcode_handling {
namespace {

constexpr int kLines = 1000000;

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = SlicerLines(kLines, /*layers=*/false);
  return lines;
}

template <typename Parse>
void RunOverLines(benchmark::State& state, Parse parse) {
  const auto& lines = Lines();
  long allocations = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    for (const std::string& line : lines) parse(line);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double parsed = static_cast<double>(state.iterations()) * kLines;
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["allocs_per_line"] = static_cast<double>(allocations) / parsed;
}

void BM_MoveLinesForActions(benchmark::State& state) {
  RunOverLines(state, [](const std::string& line) {
    GCode g = CommandToGcodeForActions(line);
    benchmark::DoNotOptimize(g);
  });
}
BENCHMARK(BM_MoveLinesForActions)->Unit(benchmark::kMillisecond);

void BM_MoveLinesFastCheck(benchmark::State& state) {
  RunOverLines(state, [](const std::string& line) {
    auto m = ParseMoveLineFast(line);
    benchmark::DoNotOptimize(m);
  });
}
BENCHMARK(BM_MoveLinesFastCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::modules::gcode_handling

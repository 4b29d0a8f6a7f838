// What a throw costs with its stack kept (the server's crash output keeps every throw's)
// and without, and what a raised error costs, which keeps its own; each thrown through
// twenty frames and caught, as a guard catches a failed command's.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "common/error.h"
#include "common/stacktrace.h"

namespace common {
namespace {

[[gnu::noinline]] int Deep(int depth, bool raise) {
  if (depth == 0) {
    if (raise) Raise(Error("no such heater"));
    throw std::runtime_error("no such heater");
  }
  const int below = Deep(depth - 1, raise);
  benchmark::DoNotOptimize(below);
  return below + 1;
}

void ThrowAndCatch(benchmark::State& state, bool raise) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(Deep(20, raise));
    } catch (const std::exception& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
}

// Must run first: keeping cannot be switched off again.
void BM_ThrowWithoutItsStackKept(benchmark::State& state) { ThrowAndCatch(state, false); }
BENCHMARK(BM_ThrowWithoutItsStackKept);

void BM_ThrowWithItsStackKept(benchmark::State& state) {
  KeepThrownFrames();
  ThrowAndCatch(state, false);
}
BENCHMARK(BM_ThrowWithItsStackKept);

void BM_RaiseAnError(benchmark::State& state) { ThrowAndCatch(state, true); }
BENCHMARK(BM_RaiseAnError);

}  // namespace
}  // namespace common

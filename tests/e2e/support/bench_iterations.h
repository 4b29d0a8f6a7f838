// Iterations of a benchmark whose every iteration is real motion on the simulated board
// (seconds each). The test command runs every benchmark once only to see that it still
// runs, and sets PRINTER_BENCH_SMOKE for that: such a run takes `smoke` iterations, a
// run by hand for the figure takes `figure`.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace e2e {

// Whether this is the test command's smoke run.
inline bool BenchSmoke() {
  const char* set = std::getenv("PRINTER_BENCH_SMOKE");
  return set != nullptr && *set != '\0' && *set != '0';
}

inline benchmark::IterationCount BenchIterations(benchmark::IterationCount figure, benchmark::IterationCount smoke) {
  return BenchSmoke() ? smoke : figure;
}

}  // namespace e2e

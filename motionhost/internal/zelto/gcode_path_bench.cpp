// The whole G-code path in one process, on the sample CoreXY printer with its board's
// commands going to a sink that only counts them: each line is parsed, runs through the
// coordinate state, the tool head and its look-ahead, and becomes steps for every motor.
//
// - BM_LinesToSteps: short extruding G1 segments, lines per second, step generation
//   included; beside it BM_LineScan, the same text cut into lines and words.
// - BM_MoveLineAllocations/N: heap allocations per G0/G1 line with N parameters, counted
//   on the thread that runs the G-code (step generation runs on threads of its own);
//   beside it BM_WordByWordAllocations/N, the same lines parsed into owned words, which
//   shows what the counter counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/gcode/testing/reference_grammar.h"
#include "motionhost/internal/gcode/testing/word_split.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/zelto/testing/alloc_counter.h"
#include "motionhost/internal/zelto/testing/sample_host.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

namespace {

using zelto::testing::Segments;

using zelto::testing::allocations;
using zelto::testing::counting;

// One host cycle of the sample printer; a printer that does not come up skips the
// benchmark with what stopped it.
void WithPrinter(benchmark::State& state, const std::function<void(zelto::printer::Printer&)>& fn,
                 bool calculator = false) {
  zelto::testing::WithSamplePrinter(SAMPLE_CONFIG, MCU_DICTIONARY_FILE, calculator, fn,
                                    [&state](const std::string& why) { state.SkipWithError(why.c_str()); });
}

constexpr int kChunk = 1000;

// Runs the benchmark's iterations, each a chunk of lines continuing the circle; `after`
// runs after each chunk.
void RunChunks(benchmark::State& state, zelto::printer::Printer& p, const std::function<void()>& after) {
  auto gcode = p.LookupAs<zelto::gcode::GCodeDispatch>("gcode");
  long first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string script = Segments(first, kChunk);
    first += kChunk;
    state.ResumeTiming();
    if (auto st = gcode->RunScript(script); !st) state.SkipWithError(st.error().Message().c_str());
    after();
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}

void BM_LinesToSteps(benchmark::State& state) {
  WithPrinter(state, [&](zelto::printer::Printer& p) {
    auto th = p.LookupAs<zelto::toolhead::ToolHead>("toolhead");
    RunChunks(state, p, [&] { th->FlushStepGeneration(); });
  });
}
BENCHMARK(BM_LinesToSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

// The print-time calculator's share of a job's lines, without its API: the same lines
// on a printer in calculator mode (no steps), the figure to set beside the calculator
// benchmark's whole job.
void BM_CalculatorLines(benchmark::State& state) {
  WithPrinter(state, [&](zelto::printer::Printer& p) { RunChunks(state, p, [] {}); }, true);
}
BENCHMARK(BM_CalculatorLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick of BM_LinesToSteps: the same kind of text cut into lines and words.
void BM_LineScan(benchmark::State& state) {
  const std::string script = Segments(0, kChunk);
  std::vector<std::string_view> words;
  for (auto _ : state) {
    std::size_t count = 0;
    std::string_view rest = script;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      count += zelto::gcode::testing::SplitWords(rest.substr(0, nl), words);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_LineScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: the number of parameters, and 1 for G0 lines instead of G1. Each round
// runs a chunk of lines and one twice as long, each after the motion has come to a stop
// (every start of motion costs a few allocations of its own, an event to the modules):
// the difference is what the lines themselves allocate. The chunks are as long as the
// motion between two step-generation flushes of a printer in steady motion.
constexpr int kAllocChunk = 100;

void BM_MoveLineAllocations(benchmark::State& state) {
  const int params = static_cast<int>(state.range(0));
  const char* word = state.range(1) != 0 ? "G0" : "G1";
  WithPrinter(state, [&](zelto::printer::Printer& p) {
    auto gcode = p.LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    auto th = p.LookupAs<zelto::toolhead::ToolHead>("toolhead");
    long first = 0;
    auto run = [&](int lines, std::uint64_t* counted) {
      const std::string script = Segments(first, lines, params, word);
      first += lines;
      th->FlushStepGeneration();
      allocations = 0;
      counting = true;
      const auto st = gcode->RunScript(script);
      counting = false;
      if (counted != nullptr) *counted += allocations;
      if (!st) state.SkipWithError(st.error().Message().c_str());
    };
    // The queues' storage is sized, and the motion history has reached its length of
    // kMoveHistoryExpire seconds, after which every finished segment makes room for a
    // new one.
    const int warm_up = static_cast<int>(2 * zelto::motion_queuing::kMoveHistoryExpire / 0.002 / kAllocChunk);
    for (int i = 0; i < warm_up; ++i) run(i % 2 == 0 ? kAllocChunk : 2 * kAllocChunk, nullptr);
    std::uint64_t single = 0, twice = 0;
    for (auto _ : state) {
      run(kAllocChunk, &single);
      run(2 * kAllocChunk, &twice);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["allocs_per_line"] =
        (static_cast<double>(twice) - static_cast<double>(single)) / (rounds * kAllocChunk);
    state.counters["allocs_per_start"] = (2.0 * static_cast<double>(single) - static_cast<double>(twice)) / rounds;
    state.SetItemsProcessed(state.iterations() * 3 * kAllocChunk);
  });
}
BENCHMARK(BM_MoveLineAllocations)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0}})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_WordByWordAllocations(benchmark::State& state) {
  const std::string script = Segments(0, kAllocChunk, static_cast<int>(state.range(0)));
  std::uint64_t counted = 0, lines = 0;
  for (auto _ : state) {
    allocations = 0;
    counting = true;
    std::string_view rest = script;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      benchmark::DoNotOptimize(zelto::gcode::testing::ReferenceParseLine(rest.substr(0, nl)));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    counting = false;
    counted += allocations;
    lines += kAllocChunk;
  }
  state.counters["allocs_per_line"] = static_cast<double>(counted) / static_cast<double>(lines);
}
BENCHMARK(BM_WordByWordAllocations)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace

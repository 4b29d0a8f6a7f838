// Short extruding G1 segments through the whole G-code path in one process: line
// parsing, the coordinate state, the tool head and its look-ahead, the extruder with
// pressure advance and step generation for every motor, into a sink that only counts
// the step messages.
#include <benchmark/benchmark.h>

#include <memory>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/toolhead_objects.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/zelto/runloop.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tests/e2e/zelto_print/bench_common.h"

namespace {

// Each iteration times one script of state.range(0) segments from parsing to flushed steps; items
// processed are segments, so the reported rate is segments per second.
void BM_GcodeLinesToSteps(benchmark::State& state) {
  zelto::logging::SetLevel(zelto::logging::kError);
  const std::string dir = e2e::MakeTempDir();
  zelto::value::Map args;
  args.Set("debugoutput", dir + "/out");
  args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
  args.Set("apiserver", dir + "/api.sock");
  auto harness = std::make_unique<e2e::ToolheadHarness>(dir, e2e::BenchConfig(), std::move(args));
  zelto::runloop::AddToolHeadObjects = zelto::toolhead::AddPrinterObjects;
  (void)zelto::webhooks::AddEarlyPrinterObjects(&harness->printer());
  std::shared_ptr<zelto::chelper::CapturingSink> counted;
  std::uint64_t messages = 0;
  harness->Run([&] {
    auto& printer = harness->printer();
    // Leaving the callback here still reaches the cleanup after Run, with messages at 0.
    if (printer.GetStateMessage().first != "Printer is ready") {
      state.SkipWithError(printer.GetStateMessage().first.c_str());
      return;
    }
    auto gcode = printer.LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    auto th = harness->toolhead();
    auto mq = printer.LookupAs<zelto::motion_queuing::PrinterMotionQueuing>("motion_queuing");
    auto sink = std::make_unique<zelto::chelper::CapturingSink>(false);
    // Taken before the move below, which leaves sink null; the count is read through it later.
    auto* sink_view = sink.get();
    mq->SetupMoveQueue(*printer.LookupObjectDefault("mcu", nullptr), std::move(sink), 1024);
    // This is the circle's point at angle 0, so the first segment is an ordinary 0.2 mm move
    // instead of a long jump onto the path.
    th->SetPosition({110 + 40, 110, 5, 0}, "xyz");
    (void)gcode->RunScript("G90\nM83\nG1 Z0.3 F600");
    long first = 0;
    const int chunk = static_cast<int>(state.range(0));
    for (auto _ : state) {
      state.PauseTiming();
      const std::string script = e2e::Segments(first, chunk);
      // Carries the angle across iterations: with 1000 segments, the second script starts at
      // segment 1001, 0.2 mm past the last point.
      first += chunk;
      state.ResumeTiming();
      auto st = gcode->RunScript(script);
      if (!st) state.SkipWithError(st.error().Message().c_str());
      // Inside the timed part, so moves still waiting in the look-ahead are charged to the
      // iteration that queued them.
      th->FlushStepGeneration();
    }
    state.SetItemsProcessed(state.iterations() * chunk);
    messages = sink_view->message_count();
  });
  // A total over all iterations, not a count per script.
  state.counters["step_msgs"] = static_cast<double>(messages);
  // The harness goes first because its output file and socket paths lie in dir.
  harness.reset();
  e2e::RemoveDir(dir);
}
BENCHMARK(BM_GcodeLinesToSteps)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The G-code path with and without an active bed mesh, in one process: short extruding
// G1 segments through line parsing, the coordinate state, the mesh transform, the tool
// head's look-ahead and step generation into a sink that only counts. The mesh must not
// halve the planner's own rate.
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

// A saved 5 × 5 profile over the sample printer's bed, tilted and curved.
constexpr const char* kMesh =
    "\n[bed_mesh]\nmesh_min: 10, 10\nmesh_max: 210, 210\nprobe_count: 5\n"
    "\n[bed_mesh tilted]\nversion: 1\npoints:\n  0.10, 0.12, 0.15, 0.19, 0.24\n  0.08, 0.09, 0.11, 0.14, 0.18\n"
    "  0.07, 0.07, 0.08, 0.10, 0.13\n  0.07, 0.06, 0.06, 0.07, 0.09\n  0.08, 0.06, 0.05, 0.05, 0.06\nmin_x: 10\n"
    "max_x: 210\nmin_y: 10\nmax_y: 210\nx_count: 5\ny_count: 5\nmesh_x_pps: 2\nmesh_y_pps: 2\nalgo: lagrange\n"
    "tension: 0.2\n";

// Builds a whole motion host in a temporary directory and does the measuring inside the callback
// given to Run, where the printer's objects can be looked up. Both benchmarks use the same
// configuration, mesh section included, so the loaded profile is the one difference between them.
void RunSegments(benchmark::State& state, bool with_mesh) {
  zelto::logging::SetLevel(zelto::logging::kError);
  const std::string dir = e2e::MakeTempDir();
  zelto::value::Map args;
  args.Set("debugoutput", dir + "/out");
  args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
  args.Set("apiserver", dir + "/api.sock");
  auto harness = std::make_unique<e2e::ToolheadHarness>(dir, e2e::BenchConfig() + kMesh, std::move(args));
  zelto::runloop::AddToolHeadObjects = zelto::toolhead::AddPrinterObjects;
  (void)zelto::webhooks::AddEarlyPrinterObjects(&harness->printer());
  // Declared outside the callback so that the count can be copied out there and reported once Run
  // has returned.
  std::uint64_t messages = 0;
  harness->Run([&] {
    auto& printer = harness->printer();
    if (printer.GetStateMessage().first != "Printer is ready") {
      state.SkipWithError(printer.GetStateMessage().first.c_str());
      // Leaves before the timing loop, so step_msgs is then reported as 0.
      return;
    }
    auto gcode = printer.LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    auto th = harness->toolhead();
    auto mq = printer.LookupAs<zelto::motion_queuing::PrinterMotionQueuing>("motion_queuing");
    auto sink = std::make_unique<zelto::chelper::CapturingSink>(false);
    // Taken before the move below hands the sink over; the count is read through it after the
    // loop.
    auto* sink_view = sink.get();
    mq->SetupMoveQueue(*printer.LookupObjectDefault("mcu", nullptr), std::move(sink), 1024);
    // Sets X=150, Y=110, Z=5 without a homing move; the point lies inside the mesh's 10 to 210 on
    // both axes.
    th->SetPosition({110 + 40, 110, 5, 0}, "xyz");
    if (with_mesh) {
      if (auto st = gcode->RunScript("BED_MESH_PROFILE LOAD=tilted"); !st) state.SkipWithError(st.error().Message().c_str());
    }
    (void)gcode->RunScript("G90\nM83\nG1 Z0.3 F600");
    // Carried across iterations so that each script goes on where the last one ended: with chunks
    // of 1000 the scripts start at segments 0, 1000, 2000.
    long first = 0;
    const int chunk = static_cast<int>(state.range(0));
    for (auto _ : state) {
      // Building the script text is kept off the clock; parsing and running it are not.
      state.PauseTiming();
      const std::string script = e2e::Segments(first, chunk);
      first += chunk;
      state.ResumeTiming();
      auto st = gcode->RunScript(script);
      if (!st) state.SkipWithError(st.error().Message().c_str());
      // Flushed while the clock runs, so the steps of moves still waiting in the look-ahead are
      // charged to the iteration that queued them.
      th->FlushStepGeneration();
    }
    // One item is one segment: 10 iterations of 1000 count as 10000, which makes the reported rate
    // segments per second.
    state.SetItemsProcessed(state.iterations() * chunk);
    messages = sink_view->message_count();
  });
  state.counters["step_msgs"] = static_cast<double>(messages);
  // The host goes first, as its output file and socket paths lie in the directory removed next.
  harness.reset();
  e2e::RemoveDir(dir);
}

void BM_GcodeSegmentsWithoutMesh(benchmark::State& state) { RunSegments(state, false); }
void BM_GcodeSegmentsWithMesh(benchmark::State& state) { RunSegments(state, true); }
// The argument is the number of segments per script. Rates are taken from wall-clock time instead
// of the CPU time of the benchmark's thread.
BENCHMARK(BM_GcodeSegmentsWithoutMesh)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GcodeSegmentsWithMesh)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

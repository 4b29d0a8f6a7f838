// The bed move's 0.2 mm steps through the services G-code queue on the real zelto, in
// the private world of the services end-to-end test. A step at F3000 lasts 4 ms on
// the bed, so the host's gap between two accepted steps (the step's send and the
// cancel check after it) must stay well below that, or the bed stutters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/services_queue.h"
#include "tests/e2e/services/printer_world.h"

namespace {

using namespace e2e::services;
namespace gh = varnod::modules::gcode_handling;
namespace svc = varnod::modules::services;

void BM_BedMoveStepsAtF3000(benchmark::State& state) {
  std::string why;
  if (!PrinterWorld::Enter(&why)) return state.SkipWithError(why.c_str());
  PrinterWorld world;
  if (auto started = world.Start(); !started) return state.SkipWithError(started.error().Message().c_str());
  const varnod::hwdata::Printer printer = varnod::hwdata::PrinterFactories().at(14)();
  auto lib = gh::mrdq::NewMrdqActionsLib(printer, nullptr);
  auto owned = OwnedServicesQueue();
  if (!owned) return state.SkipWithError(owned.error().Message().c_str());
  auto queue = *owned;
  lib->Lib()->GCodeQueue = queue;
  svc::ServiceUiTracker tracker;
  tracker.SetFullForm(svc::Layout{}, {{"Stop", false, "continue"}});
  std::vector<double> gaps;
  double z = 5;
  std::size_t steps = 0;
  double wall_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> stamps;
    gh::ActionsSet timed;
    for (auto& step : svc::commands::FormContinuousZMotion(z, z + 40, 50, lib.get())) {
      timed.push_back([step = std::move(step), &stamps] {
        auto done = step();
        stamps.push_back(std::chrono::steady_clock::now());
        return done;
      });
    }
    const auto ran = svc::commands::ExecOrCancel(lib.get(), tracker, std::move(timed));
    if (ran.cancelled || ran.error) return state.SkipWithError("the steps did not all run");
    for (std::size_t i = 1; i < stamps.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(stamps[i] - stamps[i - 1]).count());
    }
    steps += stamps.size();
    (void)queue->SendLine("DRAV_WAIT_MOVES");
    wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    z += 40;
    if (z > 300) z = 5, (void)queue->SendLine("G0 Z5 F600");
  }
  (void)queue->ReleaseOwnership();
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["gap_p50_ms"] = Percentile(gaps, 0.5);
  // The late gaps are the queue holding a step back while the motion host's look-ahead
  // is full: the bed, not the host, sets the pace then.
  state.counters["gap_p99_ms"] = Percentile(gaps, 0.99);
  // Until the bed stands at the end, per step.
  state.counters["wall_ms_per_step"] = steps ? wall_ms / static_cast<double>(steps) : 0;
  world.Stop();
}
BENCHMARK(BM_BedMoveStepsAtF3000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

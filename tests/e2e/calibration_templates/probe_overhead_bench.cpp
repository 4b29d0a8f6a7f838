// The software overhead per probe of the server's probing path against the real zelto:
// the same PROBE line, once sent straight to the motion host's socket with the probed
// height read back there, once through the server's path (the action library's probe
// over the services G-code queue, the height read through the printer server's
// motion-host state module). The probe's own motion is the same in both (a lift to
// Z1 before each, untimed, then the descent at 5 mm/s to the bed), and the two are
// taken in turn so that a change of the machine's load reaches both; the difference of
// their medians is what the server adds to a probe. Figure to meet: under 5 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/services/module/services_queue.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/bench_iterations.h"

namespace {

using namespace e2e::services;
using namespace std::chrono_literals;
namespace gh = varnod::modules::gcode_handling;

constexpr double kProbeSpeed = 5;  // mm/s, the world's probe speed

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_SoftwareOverheadPerProbe(benchmark::State& state) {
  std::string why;
  if (!PrinterWorld::Enter(&why)) return state.SkipWithError(why.c_str());
  PrinterWorld world;
  if (auto started = world.Start(); !started) return state.SkipWithError(started.error().Message().c_str());
  auto owned = OwnedServicesQueue();
  if (!owned) return state.SkipWithError(owned.error().Message().c_str());
  auto queue = *owned;
  const varnod::hwdata::Printer printer = ProbedType14();
  auto lib = gh::mrdq::NewMrdqActionsLib(printer, nullptr);
  lib->Lib()->GCodeQueue = queue;
  varnod::zeltoconn::ZeltoConnection direct;
  if (!direct.Start("/tmp/zelto.sock")) return state.SkipWithError("no motion-host socket");
  const std::string method_name = printer.Toolheads[0]->GetZHomingMethod()->GetName();
  const std::string section = printer.Toolheads[0]->GetZHomingMethod()->GetSectionName();
  // The line the library sends for one sample at the probe speed.
  const std::string line = common::Sprintf(
      "PROBE PROBE=%s PROBE_SPEED=%f SAMPLES=%d SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 SAMPLES_TOLERANCE=0.01 "
      "SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average",
      method_name, kProbeSpeed, 1);
  const auto lift = [&] {
    (void)queue->SendLine("G0 Z1 F1200");
    (void)queue->SendLine("DRAV_WAIT_MOVES");
  };
  std::vector<double> server_ms, direct_ms;
  for (auto _ : state) {
    state.PauseTiming();
    lift();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (auto probed = lib->Lib()->Probe(0, kProbeSpeed, 1)(); !probed) {
      state.SkipWithError(probed.error().Message().c_str());
      break;
    }
    if (auto height = gh::ActionsLib::GetLastResultQueryFromHwInfo(*lib->Lib()->HWInteractionAPI, section); !height) {
      state.SkipWithError(height.error().Message().c_str());
      break;
    }
    server_ms.push_back(MsSince(start));

    state.PauseTiming();
    lift();
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    const auto sent = direct.MakeRequest({{"method", "gcode/script"}, {"params", {{"script", line}}}}).Content;
    if (!sent.contains("result")) {
      state.SkipWithError(("direct PROBE: " + sent.dump()).c_str());
      break;
    }
    const auto read =
        direct.MakeRequest({{"method", "objects/query"}, {"params", {{"objects", {{section, nullptr}}}}}}).Content;
    if (!read.contains("result") || !read["result"]["status"][section].contains("last_z_result")) {
      state.SkipWithError(("direct read: " + read.dump()).c_str());
      break;
    }
    direct_ms.push_back(MsSince(start));
  }
  (void)queue->ReleaseOwnership();
  const double server = Percentile(server_ms, 0.5), bare = Percentile(direct_ms, 0.5);
  state.counters["server_p50_ms"] = server;
  state.counters["direct_p50_ms"] = bare;
  state.counters["overhead_p50_ms"] = server - bare;
  state.counters["overhead_p90_ms"] = Percentile(server_ms, 0.9) - Percentile(direct_ms, 0.9);
  world.Stop();
}
BENCHMARK(BM_SoftwareOverheadPerProbe)->Iterations(e2e::BenchIterations(40, 3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

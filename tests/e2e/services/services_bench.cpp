// The services queue and the heat-up wait against the real zelto in the private world
// of the end-to-end test: G0 lines sent one by one through the services G-code queue
// (lines a second and each line's round trip: a 0.2 mm bed step at F3000 lasts 4 ms,
// so a round trip must stay well below that), and the requests a shared heat-up makes
// while it waits for a nozzle (heater reads a second; the nozzles' plant is slower than
// a real one's minutes only in scale: the wait is the same loop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/services_queue.h"
#include "tests/e2e/services/printer_world.h"

namespace {

using namespace e2e::services;
using namespace std::chrono_literals;
namespace gh = varnod::modules::gcode_handling;
namespace svc = varnod::modules::services;

void BM_G0LinesThroughTheServicesQueue(benchmark::State& state) {
  std::string why;
  if (!PrinterWorld::Enter(&why)) return state.SkipWithError(why.c_str());
  PrinterWorld world;
  if (auto started = world.Start(); !started) return state.SkipWithError(started.error().Message().c_str());
  auto owned = OwnedServicesQueue();
  if (!owned) return state.SkipWithError(owned.error().Message().c_str());
  auto queue = *owned;
  std::vector<double> trips;
  double y = 100;
  std::int64_t lines = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    y += 0.2;
    const std::string line = common::Sprintf("G0 Y%f F3000", y);
    const auto start = std::chrono::steady_clock::now();
    (void)queue->SendLine(line);
    trips.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ++lines;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  (void)queue->SendLine("DRAV_WAIT_MOVES");
  (void)queue->ReleaseOwnership();
  state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
  state.counters["trip_p50_ms"] = Percentile(trips, 0.5);
  state.counters["trip_p99_ms"] = Percentile(trips, 0.99);
  world.Stop();
}
BENCHMARK(BM_G0LinesThroughTheServicesQueue)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The motion-host state as the library reads it, counting the heater reads.
class CountingState final : public gh::services::HwInteractionApiClient {
 public:
  explicit CountingState(std::shared_ptr<gh::services::HwInteractionApiClient> inner) : inner_(std::move(inner)) {}
  common::Result<gh::services::HeatersData> GetHeatersState() override {
    ++reads;
    return inner_->GetHeatersState();
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    ++reads;
    return inner_->GetObjects(names);
  }
  std::atomic<long> reads{0};

 private:
  std::shared_ptr<gh::services::HwInteractionApiClient> inner_;
};

// The heater-sensor watchdog as the library reads it, counting the reads.
class CountingWatchdog final : public gh::services::HeaterSensorWatchDogLocalApiClient {
 public:
  explicit CountingWatchdog(std::shared_ptr<gh::services::HeaterSensorWatchDogLocalApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<std::map<std::string, varnod::hwdata::HeaterType>> GetHeatersState() override {
    ++reads;
    return inner_->GetHeatersState();
  }
  std::atomic<long> reads{0};

 private:
  std::shared_ptr<gh::services::HeaterSensorWatchDogLocalApiClient> inner_;
};

void BM_RequestsDuringAHeatUp(benchmark::State& state) {
  std::string why;
  if (!PrinterWorld::Enter(&why)) return state.SkipWithError(why.c_str());
  PrinterWorld world;
  // A nozzle that takes about a minute to 200 °C rather than several.
  if (auto started = world.Start("gain=250 tau=30 dead=0.5"); !started) {
    return state.SkipWithError(started.error().Message().c_str());
  }
  const varnod::hwdata::Printer printer = varnod::hwdata::PrinterFactories().at(14)();
  auto lib = gh::mrdq::NewMrdqActionsLib(printer, nullptr);
  auto queue = svc::CreateSGQ(kQueueName);
  if (auto owned = queue->AcquireOwnership("services"); !owned) {
    return state.SkipWithError(owned.error().Message().c_str());
  }
  lib->Lib()->GCodeQueue = queue;
  auto counting = std::make_shared<CountingState>(lib->Lib()->HWInteractionAPI);
  lib->Lib()->HWInteractionAPI = counting;
  auto watchdog = std::make_shared<CountingWatchdog>(lib->Lib()->HeaterSensorWD);
  lib->Lib()->HeaterSensorWD = watchdog;
  svc::ServiceUiTracker tracker;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (svc::commands::HeatUpOrCancel(lib.get(), tracker, kTool0, 200, false)) state.SkipWithError("cancelled");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  svc::commands::TurnOffHeaters(lib.get());
  (void)queue->ReleaseOwnership();
  state.counters["heatup_s"] = seconds;
  const double requests = static_cast<double>(counting->reads.load() + watchdog->reads.load());
  state.counters["requests"] = requests;
  state.counters["requests_per_s"] = requests / seconds;
  world.Stop();
}
BENCHMARK(BM_RequestsDuringAHeatUp)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

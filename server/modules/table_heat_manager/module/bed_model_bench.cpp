// The bed model's cost per state-loop tick on the board: a tick of a running stage 1
// makes three bisections (two over the target polynomial, one over the heat-up
// polynomial of degree 10), every other tick at most one.
#include <benchmark/benchmark.h>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/table_heat_manager/module/bed_model.h"

namespace {

using namespace varnod::modules::table_heat_manager;

void BM_StageOneTick(benchmark::State& state) {
  const auto printer = varnod::hwdata::PrinterFactories().at(14)();
  const auto& heatup = printer.BedInitialHeatupCoefficients;
  const auto& target = printer.BedTargetCoefficients;
  double reading = 40;
  for (auto _ : state) {
    const double a = calculateActualTemperature(reading, heatup, target);
    const double d = calculateDisplayTemperature(120.5, heatup);
    const double y = heaterTargetFor(calculateActualTemperature(a, heatup, target), target);
    benchmark::DoNotOptimize(a + d + y);
    reading = reading < 180 ? reading + 0.01 : 40;
  }
}
BENCHMARK(BM_StageOneTick);

}  // namespace

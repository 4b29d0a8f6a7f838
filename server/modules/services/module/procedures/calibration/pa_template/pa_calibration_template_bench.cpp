// The pressure-advance test job of a 0.4 mm nozzle on a 200 × 200 mm bed, preview
// (drawing and PNG encoding) included.
#include <benchmark/benchmark.h>

#include "server/modules/services/module/procedures/calibration/pa_template/pa_calibration_template.h"

namespace {

void BM_PaTemplateWithPreview(benchmark::State& state) {
  for (auto _ : state) {
    std::string job = varnod::modules::services::calibration::pa_template::buildPaCalibrationTemplate(0.44, 3, 200, 200);
    benchmark::DoNotOptimize(job);
  }
  state.SetLabel("whole job, under 20 ms");
}
BENCHMARK(BM_PaTemplateWithPreview)->Unit(benchmark::kMillisecond);

}  // namespace

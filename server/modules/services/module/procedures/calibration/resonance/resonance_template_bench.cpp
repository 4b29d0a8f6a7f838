// Preparing the built-in resonance test print: one pass over the job into one buffer,
// a shaper and a fan line added after each of the 250 layer markers.
#include <benchmark/benchmark.h>

#include "server/modules/services/module/procedures/calibration/resonance/resonance_template.h"

namespace {

namespace resonance = varnod::modules::services::calibration::resonance;

void BM_ResonanceTemplatePreparation(benchmark::State& state) {
  const std::string& job = resonance::ResonanceTemplate();
  for (auto _ : state) {
    auto prepared = resonance::prepareResonanceTemplate(job, 2);
    benchmark::DoNotOptimize(prepared);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(job.size()));
  state.SetLabel("one pass, one output allocation, a few ms");
}
BENCHMARK(BM_ResonanceTemplatePreparation)->Unit(benchmark::kMillisecond);

}  // namespace

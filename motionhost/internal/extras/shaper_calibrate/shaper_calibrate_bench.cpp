// The analysis of one SHAPER_CALIBRATE axis: the spectra of a 60 s capture at 3200
// samples per second, and the fit of every kind of shaper to it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

namespace zelto::extras::shaper_calibrate {
namespace {

constexpr double kRate = 3200.;
constexpr double kSeconds = 60.;

// A sweep from 5 to 135 Hz through a resonance at 48 Hz, with sensor noise.
class CaptureSource final : public SampleSource {
 public:
  CaptureSource() {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0., 30.);
    const auto n = static_cast<std::size_t>(kRate * kSeconds);
    samples_.reserve(n);
    double phase = 0.;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double f = 5. + (135. - 5.) * t / kSeconds;
      phase += 2. * std::numbers::pi * f / kRate;
      const double r = f / 48.;
      const double gain = 1. / std::sqrt((1. - r * r) * (1. - r * r) + (0.2 * r) * (0.2 * r));
      const double a = 60. * f * gain * std::sin(phase);
      samples_.push_back({t, a + noise(rng), 0.3 * a + noise(rng), 9806.65 + noise(rng)});
    }
  }
  std::vector<AccelSample> GetSamples() const override { return samples_; }
  std::string Describe() const override { return "capture"; }

 private:
  std::vector<AccelSample> samples_;
};

const CaptureSource& Capture() {
  static const CaptureSource source;
  return source;
}

FitOptions Options() {
  FitOptions opts;
  opts.SCV = 5.;
  opts.MaxFreq = 1.5 * 135.;
  return opts;
}

void BM_SpectraOfCapture(benchmark::State& state) {
  ShaperCalibrate cal(nullptr);
  for (auto _ : state) {
    auto data = cal.CalcFreqResponse("capture", &Capture());
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_SpectraOfCapture)->Unit(benchmark::kMillisecond);

void BM_FitOfCapture(benchmark::State& state) {
  ShaperCalibrate cal(nullptr);
  auto data = cal.CalcFreqResponse("capture", &Capture());
  data->NormalizeToFrequencies();
  for (auto _ : state) {
    auto fit = cal.FindBestShaper(*data, Options());
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_FitOfCapture)->Unit(benchmark::kMillisecond);

// What SHAPER_CALIBRATE spends on one axis once the test has run.
void BM_SpectraAndFitOfCapture(benchmark::State& state) {
  ShaperCalibrate cal(nullptr);
  for (auto _ : state) {
    auto data = cal.CalcFreqResponse("capture", &Capture());
    data->NormalizeToFrequencies();
    auto fit = cal.FindBestShaper(*data, Options());
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_SpectraAndFitOfCapture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::extras::shaper_calibrate

// Calibration data and power spectral densities.
#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

namespace zelto::extras::shaper_calibrate {

CalibrationData::CalibrationData(std::string name, std::vector<double> freq_bins, std::vector<double> psd_sum,
                                 std::vector<double> psd_x, std::vector<double> psd_y, std::vector<double> psd_z)
    : Name(std::move(name)),
      FreqBins(std::move(freq_bins)),
      PSDSum(std::move(psd_sum)),
      PSDX(std::move(psd_x)),
      PSDY(std::move(psd_y)),
      PSDZ(std::move(psd_z)) {}

// This record comes first, followed by the added ones. The pointers are borrowed and stay valid
// only while this record keeps its data sets.
std::vector<const CalibrationData*> CalibrationData::GetDatasets() const {
  std::vector<const CalibrationData*> out{this};
  for (const auto& d : data_sets_) out.push_back(d.get());
  return out;
}

void CalibrationData::AddData(std::shared_ptr<CalibrationData> other) {
  if (!other) return;
  // A flat list: the other record's own runs come along, not nested inside it.
  auto nested = other->data_sets_;
  // The nested list had to be copied beforehand, because other is empty after this move. Runs
  // added to that record later do not appear here.
  data_sets_.push_back(std::move(other));
  data_sets_.insert(data_sets_.end(), nested.begin(), nested.end());
}

// Points into this record, so the result must not outlive it; an unknown axis name gives null.
const std::vector<double>* CalibrationData::GetPSD(std::string_view axis) const {
  if (axis == "x") return &PSDX;
  if (axis == "y") return &PSDY;
  if (axis == "z") return &PSDZ;
  if (axis == "all") return &PSDSum;
  return nullptr;
}

// The flag makes repeated calls harmless, as a second division would distort the spectrum. Added
// data sets are visited even when this record is already done, so ones added later are still
// normalized.
void CalibrationData::NormalizeToFrequencies() {
  if (!normalized_) {
    for (std::vector<double>* psd : {&PSDSum, &PSDX, &PSDY, &PSDZ}) {
      const std::size_t n = std::min(psd->size(), FreqBins.size());
      for (std::size_t i = 0; i < n; ++i) {
        const double f = FreqBins[i];
        // The 0.1 avoids dividing by zero in the bin at 0 Hz. The damping below then multiplies by
        // about 0.058 at 5 Hz and by nearly 1 close to 10 Hz, so there is no large jump at the
        // boundary.
        double v = (*psd)[i] / (f + 0.1);
        // Below 10 Hz the test barely shakes the tool head; what shows there is noise.
        if (f < 10.) v *= std::exp(1. - std::pow(10. / (f + 0.1), 2.));
        (*psd)[i] = v;
      }
    }
    normalized_ = true;
  }
  for (auto& d : data_sets_) d->NormalizeToFrequencies();
}

// Sums the power series, getting each term from the previous one by a factor of (x / 2 / k)
// squared. For x = 2 the terms 1, 1, 0.25, 0.0278 and so on approach 2.2796. It stops once a term
// no longer matters, or after 49 steps.
double BesselI0(double x) {
  double sum = 1., term = 1.;
  const double half = x / 2.;
  for (int k = 1; k < 50; ++k) {
    const double f = half / k;
    term *= f * f;
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

std::vector<double> KaiserWindow(int size, double beta) {
  if (size <= 0) return {};
  // The general formula divides by size - 1, so one sample needs its own case.
  if (size == 1) return {1.};
  std::vector<double> w(static_cast<std::size_t>(size));
  const double denom = BesselI0(beta);
  for (int i = 0; i < size; ++i) {
    // Maps the index onto -1 to 1: a size of 5 gives -1, -0.5, 0, 0.5, 1. The clamp below keeps
    // rounding from putting a negative number under the root.
    const double r = 2. * i / (size - 1) - 1.;
    w[static_cast<std::size_t>(i)] = BesselI0(beta * std::sqrt(std::max(0., 1. - r * r))) / denom;
  }
  return w;
}

// Picks a power of two of about half a second of samples or more, which keeps bins roughly 2 Hz
// apart or closer. At 3200 Hz, 1599 needs 11 bits, giving 2048 samples and a spacing of 1.5625 Hz.
int SegmentLength(double fs) {
  const auto v = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(fs * 0.5 - 1.)));
  const int bits = v == 0 ? 0 : static_cast<int>(std::bit_width(v));
  const long long m = 1LL << bits;
  return static_cast<int>(std::max<long long>(m, 2));
}

namespace {
// FFTW's planner keeps global state; only executing a plan is safe from any thread.
std::mutex& PlannerMutex() {
  static std::mutex mu;
  return mu;
}

// One real-to-complex transform of a fixed length with its own buffers.
class RealTransform {
 public:
  explicit RealTransform(int n)
      : n_(n),
        in_(fftw_alloc_real(static_cast<std::size_t>(n))),
        out_(fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1))) {
    // The buffers are allocated first because the plan is tied to their addresses. The lock covers
    // planning only, so transforms can run in parallel.
    std::lock_guard lock(PlannerMutex());
    plan_ = fftw_plan_dft_r2c_1d(n, in_, out_, FFTW_ESTIMATE);
  }
  ~RealTransform() {
    // Destroying a plan also touches the planner's state, hence the same lock.
    std::lock_guard lock(PlannerMutex());
    fftw_destroy_plan(plan_);
    fftw_free(out_);
    fftw_free(in_);
  }
  // A copy would free the same plan and buffers a second time.
  RealTransform(const RealTransform&) = delete;
  RealTransform& operator=(const RealTransform&) = delete;

  double* In() { return in_; }
  // The result is the object's own buffer of n / 2 + 1 values, overwritten by the next call.
  const fftw_complex* Run() {
    fftw_execute(plan_);
    return out_;
  }

 private:
  int n_;
  double* in_;
  fftw_complex* out_;
  fftw_plan plan_;
};
}  // namespace

// Averages the windowed power spectra of segments that overlap by half. nfft must be positive.
// Input shorter than one segment still returns the frequencies, with zero power throughout.
std::pair<std::vector<double>, std::vector<double>> Psd(std::span<const double> x, double fs, int nfft) {
  const std::vector<double> window = KaiserWindow(nfft, 6.);
  double scale = 0.;
  for (double w : window) scale += w * w;
  const int overlap = nfft / 2;
  const int step = nfft - overlap;
  const std::size_t bins = static_cast<std::size_t>(nfft / 2 + 1);
  std::vector<double> freqs(bins), sums(bins, 0.);
  for (std::size_t i = 0; i < bins; ++i) freqs[i] = fs * static_cast<double>(i) / nfft;

  std::size_t segments = 0;
  if (step >= 1 && x.size() >= static_cast<std::size_t>(nfft)) {
    // 10000 samples with nfft 2048 give (10000 - 1024) / 1024 = 8 segments, ending at sample 9216;
    // the remainder is not used.
    segments = (x.size() - static_cast<std::size_t>(overlap)) / static_cast<std::size_t>(step);
  }
  if (segments == 0) return {std::move(freqs), std::move(sums)};

  RealTransform fft(nfft);
  const auto n = static_cast<std::size_t>(nfft);
  for (std::size_t s = 0; s < segments; ++s) {
    const double* seg = x.data() + s * static_cast<std::size_t>(step);
    // Removing each segment's mean keeps a constant offset such as gravity from leaking into the
    // low bins.
    double mean = 0.;
    for (std::size_t i = 0; i < n; ++i) mean += seg[i];
    mean /= static_cast<double>(n);
    double* in = fft.In();
    for (std::size_t i = 0; i < n; ++i) in[i] = (seg[i] - mean) * window[i];
    const fftw_complex* out = fft.Run();
    for (std::size_t i = 0; i < bins; ++i) {
      // Dividing by the window's energy and the sample rate gives a density per Hz, independent of
      // the window's scale.
      double power = (out[i][0] * out[i][0] + out[i][1] * out[i][1]) / scale / fs;
      // One-sided spectrum: every bin but DC and Nyquist stands for its mirror too.
      if (i > 0 && i < n / 2) power *= 2.;
      sums[i] += power;
    }
  }
  for (double& v : sums) v /= static_cast<double>(segments);
  return {std::move(freqs), std::move(sums)};
}

// Returns null when there is no usable recording: no source, no samples, no elapsed time, or no
// more samples than one segment. Element 0 of a sample is its time, 1 to 3 are the axes.
std::shared_ptr<CalibrationData> ShaperCalibrate::CalcFreqResponse(const std::string& name,
                                                                   const SampleSource* source) const {
  if (source == nullptr) return nullptr;
  const std::vector<AccelSample> samples = source->GetSamples();
  if (samples.empty()) return nullptr;
  const double span = samples.back()[0] - samples.front()[0];
  // Written as a negation so that a NaN span is rejected too.
  if (!(span > 0.)) return nullptr;
  const double fs = static_cast<double>(samples.size()) / span;
  const int m = SegmentLength(fs);
  if (static_cast<std::size_t>(m) >= samples.size()) return nullptr;

  std::vector<double> series(samples.size());
  std::vector<double> psd[3];
  std::vector<double> freqs;
  for (int axis = 0; axis < 3; ++axis) {
    for (std::size_t i = 0; i < samples.size(); ++i) series[i] = samples[i][static_cast<std::size_t>(axis) + 1];
    auto [f, p] = Psd(series, fs, m);
    psd[axis] = std::move(p);
    // Rate and length are the same for each axis, so the frequencies are identical and keeping the
    // last set is enough.
    freqs = std::move(f);
  }
  std::vector<double> sum(psd[0].size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = psd[0][i] + psd[1][i] + psd[2][i];
  return std::make_shared<CalibrationData>(name, std::move(freqs), std::move(sum), std::move(psd[0]),
                                           std::move(psd[1]), std::move(psd[2]));
}

// Turns the null result of CalcFreqResponse into an error naming the source.
common::Result<std::shared_ptr<CalibrationData>> ShaperCalibrate::ProcessAccelerometerData(
    const std::string& name, const SampleSource* source) const {
  auto data = CalcFreqResponse(name, source);
  if (!data) {
    return common::Fail(
        Errorf("Internal error processing accelerometer data %s", source ? source->Describe() : std::string("<none>")));
  }
  return data;
}

}  // namespace zelto::extras::shaper_calibrate

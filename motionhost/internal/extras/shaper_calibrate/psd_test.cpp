/*
 * Checks the spectral half of shaper calibration against signals whose answers can be worked out
 * by hand. The small numerical pieces come first, then CalcFreqResponse, which draws its samples
 * from a FunctionSource, and last the gathering and normalising of CalibrationData records.
 * ShaperCalibrate gets a null printer here, so its errors are plain ones. The expected numbers
 * follow from the sampling rates, bin widths and amplitudes chosen in the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

namespace zelto::extras::shaper_calibrate {
namespace {

// Samples of a function of time, `n` of them at `fs`, on all three axes.
class FunctionSource final : public SampleSource {
 public:
  FunctionSource(double fs, std::size_t n, std::function<AccelSample(double)> f) : fs_(fs), n_(n), f_(std::move(f)) {}
  std::vector<AccelSample> GetSamples() const override {
    std::vector<AccelSample> out;
    // Sample i is stamped i / fs, so n samples span only (n - 1) / fs seconds, and a single sample
    // spans no time at all.
    for (std::size_t i = 0; i < n_; ++i) out.push_back(f_(static_cast<double>(i) / fs_));
    return out;
  }
  std::string Describe() const override { return "test source"; }

 private:
  double fs_;
  std::size_t n_;
  std::function<AccelSample(double)> f_;
};

TEST(SegmentLength, HalfASecondRoundedUpToAPowerOfTwo) {
  // Half of 3200 is 1600, which rounds up to 2048; half of 4000 is 2000 and lands on 2048 too. A
  // rate of 1 must still give 2, not 1.
  const std::pair<double, int> cases[] = {{3200., 2048}, {1600., 1024}, {4000., 2048}, {3., 2}, {1., 2}};
  for (auto [fs, m] : cases) EXPECT_EQ(SegmentLength(fs), m) << fs;
}

TEST(KaiserWindow, SymmetricPeakAndEnds) {
  EXPECT_EQ(KaiserWindow(1, 6.), std::vector<double>{1.});
  EXPECT_DOUBLE_EQ(BesselI0(0.), 1.);
  EXPECT_NEAR(BesselI0(1.), 1.2660658777520082, 1e-12);
  const std::vector<double> w = KaiserWindow(9, 6.);
  EXPECT_DOUBLE_EQ(w[4], 1.);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(w[static_cast<std::size_t>(i)], w[static_cast<std::size_t>(8 - i)], 1e-15);
  // The ends of the window are I0(0) / I0(6), about 1 / 67.2.
  EXPECT_NEAR(w.front(), 0.0149, 1e-4);
}

// Two sines of known amplitude: the spectrum peaks at their frequencies, and its
// integral is the signal's power (each sine's amplitude² / 2).
TEST(Psd, SinesOfKnownFrequencyAndPower) {
  const double fs = 3200.;
  // Bins are 3200 / 2048 = 1.5625 Hz wide. 90.625 Hz is exactly bin 58, while 40 Hz falls between
  // bins 25 and 26, hence the looser check on that peak.
  const int nfft = 2048;
  std::vector<double> x(32000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / fs;
    x[i] = 300. * std::sin(2. * std::numbers::pi * 40. * t) + 100. * std::sin(2. * std::numbers::pi * 90.625 * t) + 7.;
  }
  auto [freqs, psd] = Psd(x, fs, nfft);
  ASSERT_EQ(freqs.size(), 1025u);
  EXPECT_DOUBLE_EQ(freqs[1] - freqs[0], 1.5625);
  // The search starts from bin 0, which lies outside both ranges, so it relies on the removed
  // offset leaving that bin lower than the peaks.
  auto peak_near = [&](double lo, double hi) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      if (freqs[i] >= lo && freqs[i] <= hi && psd[i] > psd[best]) best = i;
    }
    return freqs[best];
  };
  EXPECT_NEAR(peak_near(20., 60.), 40., 1.6);
  EXPECT_DOUBLE_EQ(peak_near(70., 120.), 90.625);
  double power = 0.;
  for (double p : psd) power += p * (freqs[1] - freqs[0]);
  // The window spreads each sine over a few bins but keeps its power; the offset is
  // removed with each segment's mean.
  EXPECT_NEAR(power, 300. * 300. / 2. + 100. * 100. / 2., 0.01 * (300. * 300. / 2.));
  // Bin 26 is 40.625 Hz, right beside the strong sine; bin 0 would hold the offset of 7 if the
  // mean stayed in.
  EXPECT_LT(psd[0], 1e-3 * psd[26]);

  const std::vector<double> flat(4096, 5.);
  auto [f2, p2] = Psd(flat, fs, nfft);
  for (double p : p2) EXPECT_NEAR(p, 0., 1e-20);
}

TEST(CalcFreqResponse, SegmentsNeedMoreSamplesThanOneSegment) {
  ShaperCalibrate cal(nullptr);
  auto sine = [](double t) { return AccelSample{t, std::sin(200. * t), 2. * std::sin(300. * t), 0.}; };
  // 1025 samples 1/1500 s apart: fs is 1025 / (1024 / 1500), segments of 1024, and
  // exactly one of them.
  FunctionSource one(1500., 1025, sine);
  auto data = cal.CalcFreqResponse("run", &one);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Name, "run");
  EXPECT_EQ(data->FreqBins.size(), 513u);
  for (std::size_t i = 0; i < data->FreqBins.size(); ++i) {
    EXPECT_DOUBLE_EQ(data->PSDSum[i], data->PSDX[i] + data->PSDY[i] + data->PSDZ[i]);
  }
  EXPECT_EQ(data->GetPSD("all"), &data->PSDSum);
  EXPECT_EQ(data->GetPSD("y"), &data->PSDY);
  EXPECT_EQ(data->GetPSD("xy"), nullptr);

  // 1024 samples also ask for segments of 1024, and a count equal to the segment length is
  // refused.
  FunctionSource exactly(1500., 1024, sine);
  EXPECT_FALSE(cal.CalcFreqResponse("run", &exactly));
  FunctionSource no_time(1500., 1, sine);
  EXPECT_FALSE(cal.CalcFreqResponse("run", &no_time));
  auto err = cal.ProcessAccelerometerData("run", &exactly);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Internal error processing accelerometer data test source");
}

TEST(CalibrationData, NormaliseOnceAndGatherRunsFlat) {
  auto make = [](const std::string& name) {
    return std::make_shared<CalibrationData>(name, std::vector<double>{0., 5., 9.9, 20.}, std::vector<double>(4, 1.),
                                             std::vector<double>(4, 1.), std::vector<double>(4, 1.),
                                             std::vector<double>(4, 1.));
  };
  auto a = make("a");
  auto b = make("b");
  b->AddData(make("c"));
  b->AddData(make("d"));
  // b brings c and d along, so a lists a, b, c, d in one flat order.
  a->AddData(b);
  ASSERT_EQ(a->GetDatasets().size(), 4u);
  EXPECT_EQ(a->GetDatasets()[3]->Name, "d");

  b->NormalizeToFrequencies();  // b's own runs first
  a->NormalizeToFrequencies();
  a->NormalizeToFrequencies();  // a second time changes nothing
  for (const CalibrationData* ds : a->GetDatasets()) {
    EXPECT_TRUE(ds->Normalized());
    EXPECT_EQ(ds->PSDX[0], 0.);  // 10 · exp(1 − 10000) is 0 in double precision
    EXPECT_NEAR(ds->PSDX[1], std::exp(1. - std::pow(10. / 5.1, 2.)) / 5.1, 1e-15);
    // 9.9 + 0.1 reaches the 10 Hz edge, where the damping factor exp(1 - 1) is 1 and only the
    // division is left.
    EXPECT_NEAR(ds->PSDY[2], 1. / 10., 1e-15);
    EXPECT_DOUBLE_EQ(ds->PSDSum[3], 1. / 20.1);
    EXPECT_EQ(*ds->GetPSD("all"), ds->PSDSum);
  }
}

}  // namespace
}  // namespace zelto::extras::shaper_calibrate

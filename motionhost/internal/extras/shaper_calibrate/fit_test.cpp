#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motionhost/internal/extras/shaper_calibrate/shaper_calibrate.h"

namespace zelto::extras::shaper_calibrate {
namespace {

// The spectrum a tool head with one resonance at `f0` shows under the test's shaking
// (an acceleration that grows with the frequency, through a mass on a damped spring),
// on the bins of a 3200 Hz run.
std::shared_ptr<CalibrationData> Resonance(double f0, double zeta, double scale = 1e4) {
  std::vector<double> bins, psd;
  for (int i = 0; i <= 1024; ++i) {
    const double f = 1.5625 * i;
    const double r = f / f0;
    const double d = 2. * zeta * r;
    bins.push_back(f);
    psd.push_back(scale * r * r * (1. + d * d) / ((1. - r * r) * (1. - r * r) + d * d));
  }
  auto data = std::make_shared<CalibrationData>("run", bins, psd, psd, std::vector<double>(psd.size(), 0.),
                                                std::vector<double>(psd.size(), 0.));
  data->NormalizeToFrequencies();
  return data;
}

shaper_defs::Pulses Shaper(const std::string& name, double freq) {
  return **shaper_defs::InitShaper(name, freq, 0.1);
}

TEST(EstimateShaper, ZeroResidualAtTheShapersOwnFrequency) {
  // A zv shaper cancels the oscillation it was built for exactly.
  const std::vector<double> freqs = {20., 40., 80.};
  const std::vector<double> v = EstimateShaper(Shaper("zv", 40.), 0.1, freqs);
  EXPECT_NEAR(v[1], 0., 1e-12);
  EXPECT_GT(v[0], 0.5);
  EXPECT_GT(v[2], 0.5);
}

TEST(EstimateRemainingVibrations, ThresholdAndFlatSpectrum) {
  const auto zv = Shaper("zv", 40.);
  const std::vector<double> bins = {20., 40., 80.};
  // Only what lies above a twentieth of the peak counts.
  auto [ratio, vals] = EstimateRemainingVibrations(zv, 0.1, bins, std::vector<double>{1., 100., 4.});
  EXPECT_NEAR(ratio, 0., 1e-12);
  EXPECT_EQ(vals.size(), 3u);
  auto [ratio2, vals2] = EstimateRemainingVibrations(zv, 0.1, bins, std::vector<double>{100., 0., 0.});
  EXPECT_NEAR(ratio2, (vals2[0] * 100. - 5.) / 95., 1e-12);
  // Nothing above the threshold: nothing remains, rather than 0/0.
  auto [flat, unused] = EstimateRemainingVibrations(zv, 0.1, bins, std::vector<double>{0., 0., 0.});
  EXPECT_EQ(flat, 0.);
}

TEST(Helpers, ArangeInterpBisect) {
  EXPECT_EQ(Arange(1., 2., 0.25), (std::vector<double>{1., 1.25, 1.5, 1.75}));
  EXPECT_TRUE(Arange(1., 2., 0.).empty());
  EXPECT_TRUE(Arange(2., 1., 0.5).empty());
  EXPECT_TRUE(Arange(1., 2., -0.5).empty());
  const std::vector<double> xp = {1., 2., 4.}, fp = {10., 20., 0.};
  EXPECT_EQ(Interp(std::vector<double>{0., 1., 1.5, 2., 3., 5.}, xp, fp),
            (std::vector<double>{10., 10., 15., 20., 10., 0.}));
  EXPECT_EQ(Interp(std::vector<double>{1.}, std::vector<double>{}, std::vector<double>{}), std::vector<double>{0.});
  EXPECT_NEAR(Bisect([](double v) { return v <= 1234.5; }), 1234.5, 1e-7);
  EXPECT_NEAR(Bisect([](double v) { return v <= 0.3; }), 0.3, 1e-7);
  EXPECT_EQ(Bisect([](double) { return false; }), 0.);
}

TEST(Smoothing, GrowsWithAccelerationAndShorterForHigherFrequencies) {
  const auto low = Shaper("mzv", 30.), high = Shaper("mzv", 60.);
  EXPECT_GT(GetShaperSmoothing(low, 5000., 5.), GetShaperSmoothing(high, 5000., 5.));
  EXPECT_GT(GetShaperSmoothing(low, 8000., 5.), GetShaperSmoothing(low, 5000., 5.));
  ShaperCalibrate cal(nullptr);
  const double max_accel = cal.FindShaperMaxAccel(high, 5.);
  EXPECT_LE(GetShaperSmoothing(high, max_accel, 5.), 0.12);
  EXPECT_GT(GetShaperSmoothing(high, max_accel * 1.001, 5.), 0.12);
  // A shaper too long for any acceleration at this corner velocity.
  EXPECT_EQ(cal.FindShaperMaxAccel(Shaper("3hump_ei", 5.), 500.), 0.);
}

// A spectrum with one resonance: every kind is fitted around it, and the recommendation
// sits at the resonance and leaves little of it.
TEST(FindBestShaper, RecoversTheResonanceOfTheSpectrum) {
  for (double f0 : {38., 55.}) {
    ShaperCalibrate cal(nullptr);
    std::vector<std::string> log;
    FitOptions opts;
    opts.MaxFreq = 202.5;
    opts.Logger = [&](const std::string& line) { log.push_back(line); };
    auto fit = cal.FindBestShaper(*Resonance(f0, 0.1), opts);
    ASSERT_TRUE(fit.has_value()) << fit.error().Message();
    ASSERT_TRUE(fit->best);
    ASSERT_EQ(fit->all.size(), AutotuneShapers().size());
    for (std::size_t i = 0; i < fit->all.size(); ++i) {
      const CalibrationResult& r = fit->all[i];
      EXPECT_EQ(r.Name, AutotuneShapers()[i]);
      ASSERT_TRUE(r.FreqBins);
      EXPECT_EQ(r.Vals.size(), r.FreqBins->size()) << r.Name;
      EXPECT_NEAR(r.FreqBins->back(), 202.4, 1e-6);
    }
    const CalibrationResult& best = *fit->best;
    EXPECT_NEAR(best.Freq, f0, 0.05 * f0) << best.Name;
    EXPECT_LT(best.Vibrs, 0.05) << best.Name;
    // The response of the chosen shaper is smallest near the resonance it cancels.
    const std::vector<double>& grid = *best.FreqBins;
    const std::size_t at = static_cast<std::size_t>(std::lround(best.Freq / 0.2));
    EXPECT_NEAR(grid[at], best.Freq, 0.2);
    EXPECT_LT(best.Vals[at], 0.1);
    ASSERT_EQ(log.size(), 2 * AutotuneShapers().size());
    EXPECT_EQ(log[0].rfind("Fitted shaper 'zv' frequency = ", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("To avoid too much smoothing with 'zv', suggested max_accel <= ", 0), 0u) << log[1];
    // Suggestions are rounded to hundreds.
    EXPECT_TRUE(log[1].ends_with("00 mm/sec^2")) << log[1];
  }
}

TEST(FindBestShaper, ScanGridsLimitsAndUnknownKinds) {
  ShaperCalibrate cal(nullptr);
  const auto data = Resonance(45., 0.1);
  std::vector<std::string> log;
  FitOptions opts;
  opts.Shapers = {"nope", "mzv(n=2)", "zvd"};
  opts.ShaperFreqs = std::array<double, 3>{40., 50., 1.};
  opts.Logger = [&](const std::string& line) { log.push_back(line); };
  auto fit = cal.FindBestShaper(*data, opts);
  ASSERT_TRUE(fit.has_value()) << fit.error().Message();
  ASSERT_EQ(fit->all.size(), 1u);
  EXPECT_EQ(fit->all[0].Name, "zvd");
  EXPECT_GE(fit->all[0].Freq, 40.);
  EXPECT_LT(fit->all[0].Freq, 50.);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "Unknown shaper nope");
  EXPECT_EQ(log[1], "Cannot initialize shaper mzv(n=2): Failed to initialize shaper: Too small n=2, must be at least 3");

  // A smoothing limit below every shaper still gives the highest frequency tried.
  FitOptions tight;
  tight.Shapers = {"ei"};
  tight.MaxSmoothing = 1e-6;
  auto t = cal.FindBestShaper(*data, tight);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->best->Freq, 149.8, 0.2);

  FitOptions empty;
  empty.ShaperFreqs = std::array<double, 3>{40., 50., -1.};
  auto e = cal.FindBestShaper(*data, empty);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "Empty shaper frequency range");

  FitOptions none;
  none.Shapers = {"nope"};
  auto n = cal.FindBestShaper(*data, none);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->best);
}

// With an all-zero spectrum every shaper leaves nothing, so the fit rests on smoothing
// alone and chooses a result instead of comparing 0/0.
TEST(FindBestShaper, FlatSpectrumChoosesOnSmoothing) {
  ShaperCalibrate cal(nullptr);
  std::vector<double> bins;
  for (int i = 0; i <= 200; ++i) bins.push_back(1.5625 * i);
  const std::vector<double> zero(bins.size(), 0.);
  CalibrationData data("flat", bins, zero, zero, zero, zero);
  FitOptions opts;
  opts.Shapers = {"mzv"};
  auto fit = cal.FindBestShaper(data, opts);
  ASSERT_TRUE(fit.has_value());
  ASSERT_TRUE(fit->best);
  EXPECT_EQ(fit->best->Vibrs, 0.);
  EXPECT_FALSE(std::isnan(fit->best->Score));
  // The least smoothing is at the highest frequency of the scan.
  EXPECT_NEAR(fit->best->Freq, 149.8, 0.2);
}

}  // namespace
}  // namespace zelto::extras::shaper_calibrate

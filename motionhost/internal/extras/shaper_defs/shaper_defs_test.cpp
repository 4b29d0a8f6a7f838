/*
 * Checks the shaper catalogue through its public entry points: the order and limits of the table,
 * the pulses each kind produces, and the exact text of refusals. The pulse tests go through a
 * helper that builds a shaper from its text form, so name parsing, parameter parsing and formulas
 * are exercised together. The refusal test calls InitShaper directly, because there the error
 * itself is the result.
 */
#include "motionhost/internal/extras/shaper_defs/shaper_defs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace zelto::extras::shaper_defs {
namespace {

double Sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.); }

// A refused or unknown specification is recorded as a test failure and yields empty pulses, so
// callers need a size assertion before they index. The error text is only read when the
// expectation fails, since GoogleTest evaluates the streamed message only then.
Pulses Init(const std::string& spec, double freq = 50., double zeta = 0.1) {
  auto r = InitShaper(spec, freq, zeta);
  EXPECT_TRUE(r.has_value()) << spec << ": " << r.error().Message();
  EXPECT_TRUE(r.has_value() && r->has_value()) << spec;
  return r && *r ? **r : Pulses{};
}

TEST(ShaperDefsTest, TableOrderAndLimits) {
  const std::vector<std::tuple<std::string, double, double>> want = {
      {"zv", 21, 0.99}, {"mzv", 23, 0.99}, {"zvd", 29, 0.99}, {"ei", 29, 0.4}, {"2hump_ei", 39, 0.3}, {"3hump_ei", 48, 0.2}};
  ASSERT_EQ(InputShapers().size(), want.size());
  // Entries are compared by index, so reordering the table fails here even when its contents stay
  // the same.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(InputShapers()[i].Name, std::get<0>(want[i]));
    EXPECT_EQ(InputShapers()[i].MinFreq, std::get<1>(want[i]));
    EXPECT_EQ(InputShapers()[i].MaxDampingRatio, std::get<2>(want[i]));
  }
  EXPECT_EQ(GetShaperCfg("2hump_ei(1)")->Name, "2hump_ei");
  EXPECT_EQ(GetShaperCfg("MZV"), nullptr) << "names are case-sensitive";
  // An unknown kind is a success that holds nothing, which keeps it apart from a known kind with
  // bad parameters.
  auto unknown = InitShaper("MZV", 50., 0.1);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST(ShaperDefsTest, PulsesOfEachKind) {
  // The damped period for the helper's defaults: 50 Hz and a ratio of 0.1, whose square is the
  // 0.01 here.
  const double td = 1. / (50. * std::sqrt(1. - 0.01));
  auto mzv = Init("mzv");
  ASSERT_EQ(mzv.T.size(), 3u);
  EXPECT_NEAR(mzv.T[1], 0.375 * td, 1e-12);
  EXPECT_NEAR(mzv.T[2], 0.75 * td, 1e-12);
  // Undamped, the three-pulse shaper is 1 - 1/sqrt2, sqrt2 - 1, 1 - 1/sqrt2.
  auto mzv0 = Init("mzv", 50., 0.);
  EXPECT_NEAR(mzv0.A[0], 1. - 1. / std::sqrt(2.), 1e-9);
  EXPECT_NEAR(mzv0.A[1], std::sqrt(2.) - 1., 1e-9);
  EXPECT_NEAR(mzv0.A[2], 1. - 1. / std::sqrt(2.), 1e-9);
  auto mzv4 = Init("mzv(n=4)", 50., 0.);
  ASSERT_EQ(mzv4.A.size(), 4u);
  for (double a : mzv4.A) EXPECT_NEAR(a, 0.25, 1e-9);
  // The total span stays 0.75 of a damped period, so four pulses have three gaps of 0.25 each.
  EXPECT_NEAR(Init("mzv(n=4)").T[1], 0.25 * td, 1e-12);
  EXPECT_EQ(Init("mzv(tau=1.5)").A, Init("mzv").A);
  auto pos = Init("mzv (4, 0.8)");
  EXPECT_EQ(pos.A.size(), 4u);
  // These amplitudes sum to 2 and 4: the formulas leave normalising to the caller.
  EXPECT_EQ(Init("zv", 50., 0.).A, (std::vector<double>{1., 1.}));
  EXPECT_EQ(Init("zvd", 50., 0.).A, (std::vector<double>{1., 2., 1.}));
  EXPECT_EQ(Init("zv()").A, Init("zv").A);
  EXPECT_EQ(Init("ei(v_tol=0.1)").A, Init("ei(0.1)").A);
  for (double z : {0., 0.1, 0.3}) EXPECT_NEAR(Sum(Init("ei", 40., z).A), 1., 1e-12);
  EXPECT_EQ(Init("2hump_ei").A.size(), 4u);
  auto h3 = Init("3hump_ei", 40., 0.);
  ASSERT_EQ(h3.T.size(), 5u);
  EXPECT_NEAR(h3.T[4], 1.9996 / 40., 1e-12) << "multi-hump times use the undamped period";
}

TEST(ShaperDefsTest, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"mzv(n=3, t=1)", "Too large t=1.000000 for n=3, must be less than 1.000000"},
      {"mzv(2)", "Too small n=2, must be at least 3"},
      {"mzv(t=-1)", "Too small n=1, must be at least 3"},
      {"mzv(n=4, 0.8)", "Mixing named and non-named shaper parameters is not supported"},
      {"mzv(1,2,3,4)", "too many shaper parameters"},
      {"mzv(q=1)", "unexpected shaper parameter 'q'"},
      {"zv(1)", "unexpected shaper parameters"},
      {"ei(0.1, 0.2)", "too many shaper parameters"},
      {"ei(v_tol=0.1, x=2)", "unexpected shaper parameter 'x'"},
      {"mzv(99999999999999999999)", "invalid shaper parameter '99999999999999999999'"},
      {"mzv(t=1.2.3)", "invalid shaper parameter '1.2.3'"},
  };
  for (auto [spec, want] : cases) {
    auto r = InitShaper(spec, 50., 0.1);
    ASSERT_FALSE(r.has_value()) << spec;
    EXPECT_EQ(r.error().Message(), want) << spec;
    // Stands in for a caller's error maker: it keeps the format up to its first percent sign and
    // appends the argument, so the prefix and the reason can be checked as one string.
    auto wrapped = InitShaper(spec, 50., 0.1, [](const std::string& f, const std::string& a) {
      return common::Error(std::string(f.substr(0, f.find('%'))) + a);
    });
    EXPECT_EQ(wrapped.error().Message(), std::string("Failed to initialize shaper: ") + want) << spec;
  }
}

}  // namespace
}  // namespace zelto::extras::shaper_defs

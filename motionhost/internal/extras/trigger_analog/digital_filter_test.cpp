#include "motionhost/internal/extras/trigger_analog/digital_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::trigger_analog {
namespace {

TEST(CalcFracBits, WholeNumbersNeedNoFractionBitsAndLargeValuesFewer) {
  struct Case {
    std::vector<double> values;
    int want;
  };
  const Case cases[] = {
      {{}, 0},
      {{1, -1, 0, 1, 0, 0}, 0},
      {{1000}, 0},
      {{0.5}, 31},
      {{1.0, 0.5}, 30},
      {{2.5}, 29},
      {{-1.5}, 30},
      // At 31 bits the value rounds up to 2^31 and no longer fits.
      {{0.9999999999}, 30},
      // 31 minus the bit length of the magnitude leaves nothing.
      {{2147483648.5}, 0},
      {{1e300, 0.5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(CalcFracBits(c.values), c.want);
  }
}

TEST(ToFixed32, RoundsHalfToEvenAndRefusesWhatDoesNotFit) {
  struct Case {
    double value;
    int bits;
    std::int32_t want;
    std::string error;
  };
  const Case cases[] = {
      {0.5, 0, 0, ""},
      {1.5, 0, 2, ""},
      {2.5, 0, 2, ""},
      {3.5, 0, 4, ""},
      {-0.5, 0, 0, ""},
      {-1.5, 0, -2, ""},
      {-1.0, 31, -2147483647 - 1, ""},
      {0.5, 31, 1073741824, ""},
      {1.0, 31, 0, "Fixed point Q0.31 overflow"},
      {1.0, 29, 536870912, ""},
      {3e9, 0, 0, "Fixed point Q31.0 overflow"},
      {-3e9, 0, 0, "Fixed point Q31.0 overflow"},
      {1e300, 2, 0, "Fixed point Q29.2 overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " at " << c.bits);
    auto got = ToFixed32(c.value, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(DigitalFilter, TakesOnlyTheTablesLowpassAndLeavesFailedDesignsUnchanged) {
  const auto& table = GeneratedSOS();
  ASSERT_EQ(table.size(), 1u);
  const auto& lowpass = table.at(FilterKey{"lowpass", 16.0, 4});

  DigitalFilter f(400);
  ASSERT_TRUE(f.AddLowpass(25, 4).has_value());
  EXPECT_EQ(f.GetFilterSections(), lowpass);
  f.AddDerivative();
  ASSERT_EQ(f.GetSize(), 3u);
  EXPECT_EQ(f.GetFilterSections()[2], (FilterSection{1, -1, 0, 1, 0, 0}));
  EXPECT_EQ(f.GetInitialState(), (std::vector<FilterState>(3, FilterState{0, 0})));

  // The worked example: 29 bits over all eighteen coefficients.
  std::vector<double> flat;
  for (const auto& s : f.GetFilterSections()) flat.insert(flat.end(), s.begin(), s.end());
  EXPECT_EQ(CalcFracBits(flat), 29);
  EXPECT_EQ(*ToFixed32(lowpass[1][1], 29), 1073741824);

  struct Case {
    const char* what;
    std::function<common::Status(DigitalFilter&)> step;
  };
  const Case failing[] = {
      {"a rate that is not 16 times the cutoff", [](DigitalFilter& d) { return d.AddLowpass(25, 4); }},
      {"another order", [](DigitalFilter& d) { return d.AddLowpass(24.9375, 2); }},
      {"any high-pass", [](DigitalFilter& d) { return d.AddHighpass(24.9375, 4); }},
      {"any notch", [](DigitalFilter& d) { return d.AddNotch(60, 2); }},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.what);
    DigitalFilter d(399);
    d.AddDerivative();
    auto st = c.step(d);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "DigitalFilter require the SciPy module");
    EXPECT_TRUE(st.error().Is(kFilterError));
    EXPECT_EQ(d.GetSize(), 1u);
  }
}

TEST(DigitalFilter, FailuresAreMadeByTheDesignersErrorFunction) {
  const common::ErrorKind kOwn{"own"};
  DigitalFilter f(100, [&](std::string_view format, std::span<const common::FmtArg> args) {
    return common::ErrorfArgs(kOwn, format, args);
  });
  auto st = f.AddHighpass(1, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kOwn));
}

}  // namespace
}  // namespace zelto::trigger_analog

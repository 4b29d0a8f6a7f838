#include "motionhost/internal/extras/trigger_analog/digital_filter.h"

#include <gtest/gtest.h>

#include <vector>

#include "motionhost/internal/errors/errors.h"

namespace zelto::trigger_analog {
namespace {

TEST(CalcFracBits, PicksTheWidestFractionThatStillFits) {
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
      // At 31 bits this rounds to 2^31, one past the largest 32-bit value.
      {{0.9999999999}, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcFracBits(c.values), c.want) << ::testing::PrintToString(c.values);
  }
}

TEST(ToFixed32, RoundsHalfToEvenAndRefusesOverflow) {
  struct Case {
    double value;
    int bits;
    std::int64_t want;  // INT64_MIN: overflow
    const char* error;
  };
  const Case cases[] = {
      {2.5, 0, 2, ""},         {3.5, 0, 4, ""},  {0.5, 0, 0, ""}, {-1.5, 0, -2, ""},
      {-1.0, 31, -2147483648, ""}, {1.0, 31, INT64_MIN, "Fixed point Q0.31 overflow"},
      {3e9, 0, INT64_MIN, "Fixed point Q31.0 overflow"},
  };
  for (const Case& c : cases) {
    auto got = ToFixed32(c.value, c.bits);
    if (c.want == INT64_MIN) {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

TEST(DigitalFilter, TakesTheTableLowpassAndTheDerivativeOnly) {
  DigitalFilter f(400);
  ASSERT_TRUE(f.AddLowpass(25, 4).has_value());
  f.AddDerivative();
  ASSERT_EQ(f.GetSize(), 3u);
  EXPECT_EQ(f.GetFilterSections()[0], GeneratedSOS().begin()->second[0]);
  EXPECT_EQ(f.GetFilterSections()[2], (FilterSection{1, -1, 0, 1, 0, 0}));
  EXPECT_EQ(f.GetInitialState().size(), 3u);
  EXPECT_EQ(f.GetInitialState()[1], (FilterState{0, 0}));

  // The worked example: all eighteen coefficients fit 29 fraction bits.
  std::vector<double> flat;
  for (const auto& s : f.GetFilterSections()) flat.insert(flat.end(), s.begin(), s.end());
  EXPECT_EQ(CalcFracBits(flat), 29);
  EXPECT_EQ(*ToFixed32(f.GetFilterSections()[1][1], 29), 1073741824);

  // Anything the table lacks fails and leaves the design as it was.
  DigitalFilter other(399);
  auto st = other.AddLowpass(25, 4);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "DigitalFilter require the SciPy module");
  EXPECT_FALSE(f.AddHighpass(1, 2).has_value());
  EXPECT_FALSE(f.AddNotch(50, 2).has_value());
  EXPECT_EQ(f.GetSize(), 3u);
  EXPECT_EQ(other.GetSize(), 0u);

  // The designer's error maker decides the kind.
  DigitalFilter configured(399, [](std::string_view format, std::span<const common::FmtArg>) {
    return errors::NewConfigError("%s", std::string(format));
  });
  auto custom = configured.AddLowpass(25, 4);
  ASSERT_FALSE(custom.has_value());
  EXPECT_TRUE(custom.error().Is(errors::kConfigError));
}

}  // namespace
}  // namespace zelto::trigger_analog

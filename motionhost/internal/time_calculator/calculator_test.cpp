#include "motionhost/internal/time_calculator/calculator.h"

#include <gtest/gtest.h>

#include <limits>

namespace zelto::time_calculator {
namespace {

// The result line is read by the server's log tools as a JSON object, so a print time
// must always come out as a JSON number that reads back exactly.
TEST(ResultFloatStringTest, ShortestRoundTripWithExponentOutsideTheDecimalRange) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {3600, "3600.0"},
      {2, "2.0"},
      {0, "0.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456.0"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {7261.123456789012, "7261.123456789012"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-42.25, "-42.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultFloatString(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace zelto::time_calculator

/*
 * Checks the number parsers through tables of texts: accepted ones with their values, refused ones
 * with the kind of error they must give. The tables sit on the borders of the grammar, such as
 * underscores at the edges, incomplete exponents and the first integer past a width. Float texts
 * are also run through ParseFloatFast, which must agree with ParseFloat.
 */
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnod::modules::gcode_handling {
namespace {

TEST(ParseFloat, AcceptsTheFloatFormsAndRefusesTheRestWhole) {
  struct Case {
    const char* text;
    double want;
  };
  // Plain decimals such as "10" and "00012" are settled by the fast scan; underscores, hexadecimal
  // forms and "1e-400" reach the full one.
  const Case good[] = {
      {"10", 10},          {"-2.5", -2.5},       {"+3", 3},           {".5", 0.5},        {"5.", 5},
      {"1e3", 1000},       {"1E-2", 0.01},       {"1_000", 1000},     {"0x1p-2", 0.25},   {"0X1.8P1", 3},
      {"0x.8p1", 1},       {"-0x_1p4", -16},     {"0x1_0p0", 16},     {"1e-400", 0},      {"00012", 12},
      {"4.9e-324", 4.9e-324},
  };
  for (const auto& c : good) {
    auto v = ParseFloat(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_DOUBLE_EQ(*v, c.want) << c.text;
    // Exact equality is meant: both entry points run the same scan.
    EXPECT_EQ(ParseFloatFast(c.text), *v) << c.text;
  }
  EXPECT_EQ(*ParseFloat("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(*ParseFloat("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));

  // "0x10" fails for want of a binary exponent, and " 1" because blanks are not trimmed.
  const char* syntax[] = {"", ".", "e5", "1e", "1e+", "1.2.3", "1x", "0x10", "0x", "1_", "_1", "1__0", "1_.5",
                          "-nan", "infin", "infinityx", " 1", "1 ", "--1", "0x1p", "1,5", "0b101"};
  for (const char* text : syntax) {
    auto v = ParseFloat(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Is(kNumberSyntax)) << text;
    EXPECT_FALSE(ParseFloatFast(text)) << text;
  }
  auto big = ParseFloat("1e400");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(kNumberRange));
  EXPECT_EQ(big.error().Message(), "parsing \"1e400\": value out of range");
  // The order is counted in binary here, 4 + 2000, which marks an overflow whatever the sign.
  EXPECT_FALSE(ParseFloat("-0x1p2000"));
  EXPECT_EQ(ParseFloat("12a").error().Message(), "parsing \"12a\": invalid syntax");
}

TEST(ParseDecimalInt, DigitsOnlyWithinTheWidth) {
  // A leading zero has no meaning in this form; ParseLiteralInt reads the same "060" as octal 48.
  EXPECT_EQ(*ParseDecimalInt("060", 64), 60);
  EXPECT_EQ(*ParseDecimalInt("-128", 8), -128);
  EXPECT_EQ(*ParseDecimalInt("+127", 8), 127);
  EXPECT_EQ(*ParseDecimalInt("-9223372036854775808", 64), std::numeric_limits<std::int64_t>::min());
  for (const char* text : {"", "-", "200.5", "0x3C", "1_0", " 1", "1e3", "abc"}) {
    auto v = ParseDecimalInt(text, 64);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Is(kNumberSyntax)) << text;
  }
  // 2^63 still fits the unsigned scan and is refused by the signed limit; the last text already
  // overflows while its digits are gathered.
  for (auto [text, bits] : {std::pair{"128", 8}, {"-129", 8}, {"32768", 16}, {"9223372036854775808", 64},
                            {"99999999999999999999999", 64}}) {
    auto v = ParseDecimalInt(text, bits);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().Is(kNumberRange)) << text;
  }
}

TEST(ParseLiteralInt, BasePrefixesAndUnderscores) {
  struct Case {
    const char* text;
    std::int32_t want;
  };
  const Case good[] = {{"60", 60},     {"0x3C", 60},  {"0X3c", 60},    {"060", 48},   {"0o74", 60},
                       {"0b111100", 60}, {"-0x10", -16}, {"1_000", 1000}, {"0x_3C", 60}, {"0", 0},
                       {"-2147483648", -2147483648}};
  for (const auto& c : good) {
    auto v = ParseLiteralInt(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // "08" fails because the leading zero selects octal, which has no digit 8.
  for (const char* text : {"", "08", "0x", "1__0", "_1", "1_", "0xG", "6.0"}) {
    EXPECT_FALSE(ParseLiteralInt(text)) << text;
  }
  EXPECT_TRUE(ParseLiteralInt("2147483648").error().Is(kNumberRange));
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

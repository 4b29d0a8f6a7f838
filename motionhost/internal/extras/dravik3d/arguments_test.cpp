/*
 * Pins down the exact output of each rendering with tables of named cases. The first two tests
 * cover the JSON form, for FmtArg and for dynamic values; the others cover the plain and literal
 * texts, the float format and the quoting. These texts reach the receivers of a JSON reply, so a
 * changed expectation means a changed reply.
 */
#include "motionhost/internal/extras/dravik3d/arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace zelto::extras::dravik3d {
namespace {

using common::FmtArg;
using value::List;
using value::Map;
using value::Value;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shows the type next to the value, because a failure may lie only there: the text "1" and the
// integer 1 print alike.
std::string Show(const Value& v) { return common::Sprintf("%v (%s)", v, value::TypeName(v)); }

TEST(JsonArgumentTest, GivesJsonSafeValues) {
  // Used twice in one list below, to show that a repeated container is rendered in full both times
  // and not taken for a cycle.
  const FmtArg inner = FmtArg::List({FmtArg(1), FmtArg(kInf)});
  struct Case {
    const char* name;
    FmtArg in;
    Value want;
  };
  // The expected values fix the type as well as the content. The largest 64-bit unsigned number
  // must come out as text, 42 as an integer, and empty containers as empty containers, not as
  // null.
  const Case cases[] = {
      {"null", FmtArg(), Value()},
      {"uint16", FmtArg(static_cast<std::uint16_t>(3)), Value(3)},
      {"int8", FmtArg(static_cast<std::int8_t>(-5)), Value(-5)},
      {"bool", FmtArg(false), Value(false)},
      {"text", FmtArg("abc"), Value("abc")},
      {"float stays a float", FmtArg(2.0), Value(2.0)},
      // A 32-bit float is widened as it is, not re-rounded to a short decimal.
      {"float32 widened", FmtArg(0.1F), Value(0.10000000149011612)},
      {"+inf", FmtArg(kInf), Value("inf")},
      {"-inf", FmtArg(-kInf), Value("-inf")},
      {"nan", FmtArg(kNaN), Value("nan")},
      {"non-finite in a list", FmtArg::List({FmtArg(kInf), FmtArg(-kInf), FmtArg(kNaN)}),
       Value(List{"inf", "-inf", "nan"})},
      // The dynamic value has no unsigned integers; the digits must survive.
      {"uint64 beyond int64", FmtArg(std::numeric_limits<std::uint64_t>::max()), Value("18446744073709551615")},
      {"uint64 in range", FmtArg(static_cast<std::uint64_t>(42)), Value(42)},
      {"error", FmtArg(common::Error("boom")), Value("boom")},
      {"bytes are a list of integers", FmtArg::Bytes("hi"), Value(List{104, 105})},
      {"empty list is a list", FmtArg::List({}), Value(List{})},
      {"same inner list twice", FmtArg::List({inner, inner}),
       Value(List{Value(List{1, "inf"}), Value(List{1, "inf"})})},
      {"map keys become their plain text",
       FmtArg::Map({{FmtArg(1), FmtArg("one")}, {FmtArg(true), FmtArg(kNaN)}}),
       Value(Map{{"1", "one"}, {"True", "nan"}})},
      {"keys printing alike keep the last value", FmtArg::Map({{FmtArg(1), FmtArg("a")}, {FmtArg("1"), FmtArg("b")}}),
       Value(Map{{"1", "b"}})},
      {"empty map is a map", FmtArg::Map({}), Value(Map{})},
      {"stringer", FmtArg::Stringer("pin", "PA1"), Value("PA1")},
      {"record", FmtArg::Record("Pos", {{"X", FmtArg(1)}, {"Y", FmtArg(2.5)}}), Value("{X:1 Y:2.5}")},
  };
  for (const auto& c : cases) {
    const Value got = jsonArgument(c.in);
    // Both values are printed with their types, and the loop goes on after a failure, so one run
    // reports every case that differs.
    EXPECT_EQ(got, c.want) << c.name << ": got " << Show(got) << ", want " << Show(c.want);
  }
}

TEST(JsonArgumentTest, DynamicValues) {
  // A list holding a number, a map with an infinity and an empty list: the infinity must be found
  // two levels down and the empty list must survive.
  const Value nested(List{1, Value(Map{{"t", kInf}}), Value(List{})});
  EXPECT_EQ(jsonArgument(nested), Value(List{1, Value(Map{{"t", "inf"}}), Value(List{})}));
  // Dynamic bytes take the same path as FmtArg bytes: "A" becomes the list [65], not a text.
  EXPECT_EQ(jsonArgument(Value(value::Bytes{"A"})), Value(List{65}));
  EXPECT_EQ(jsonArgument(Value(common::Error("bad"))), Value("bad"));

  // 328 is the position of "Move out of range" in the catalogue. Only the message is expected in
  // the result, not the number.
  auto msg = std::make_shared<ErrorMessage>(ErrorMessage{"Move out of range", Value(328), {}});
  EXPECT_EQ(jsonArgument(Value::Object(msg)), Value("Move out of range"));
  // A type unknown to the renderer. As it is local to this test, its full name includes the
  // surrounding scope, so the checks below look only for the opening "<object " and the word
  // Opaque.
  struct Opaque {};
  const Value opaque = jsonArgument(Value::Object(std::make_shared<Opaque>()));
  // Asserted and not just expected, because the lines below read the value as a text.
  ASSERT_TRUE(opaque.IsText());
  EXPECT_TRUE(opaque.AsText().starts_with("<object ")) << opaque.AsText();
  EXPECT_NE(opaque.AsText().find("Opaque"), std::string::npos) << opaque.AsText();
}

TEST(TextFormsTest, PlainAndLiteral) {
  struct Case {
    const char* name;
    FmtArg in;
    const char* plain;
    const char* literal;
  };
  // The two forms differ at the top level only for a text, abc against 'abc'. Inside containers
  // both use quotes, and errors and stringers stay unquoted in both.
  const Case cases[] = {
      {"null", FmtArg(), "None", "None"},
      {"text", FmtArg("abc"), "abc", "'abc'"},
      {"bools", FmtArg(true), "True", "True"},
      {"negative int", FmtArg(-12), "-12", "-12"},
      {"uint64", FmtArg(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615",
       "18446744073709551615"},
      {"float", FmtArg(1.0), "1.0", "1.0"},
      {"error is never quoted", FmtArg(common::Error("it's bad")), "it's bad", "it's bad"},
      {"list", FmtArg::List({FmtArg(1), FmtArg("a"), FmtArg(true)}), "[1, 'a', True]", "[1, 'a', True]"},
      {"empty list", FmtArg::List({}), "[]", "[]"},
      {"nested", FmtArg::List({FmtArg::List({FmtArg(nullptr), FmtArg(0.5)})}), "[[None, 0.5]]", "[[None, 0.5]]"},
      {"map in its own order", FmtArg::Map({{FmtArg("b"), FmtArg(1)}, {FmtArg("a"), FmtArg::List({})}}),
       "{'b': 1, 'a': []}", "{'b': 1, 'a': []}"},
      {"empty map", FmtArg::Map({}), "{}", "{}"},
      {"bytes", FmtArg::Bytes("\x01\xff"), "[1, 255]", "[1, 255]"},
      {"stringer is not quoted", FmtArg::Stringer("pin", "PA1"), "PA1", "PA1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argumentText(c.in), c.plain) << c.name;
    EXPECT_EQ(literalText(c.in), c.literal) << c.name;
  }
}

TEST(TextFormsTest, FloatText) {
  struct Case {
    double in;
    const char* want;
  };
  // Covers the edges of the general form: 100000 is still written out while 1000000 turns into
  // 1e+06, and 0.0001 stays decimal while 0.00001 becomes 1e-05. Negative zero keeps its sign.
  const Case cases[] = {
      {1, "1.0"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {3, "3.0"},
      {100000, "100000.0"},
      {1000000, "1e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {-1.5e-7, "-1.5e-07"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  // The raw number is added to the failure message, since these cases carry no name.
  for (const auto& c : cases) EXPECT_EQ(floatText(c.in), c.want) << c.in;
}

TEST(TextFormsTest, QuotedText) {
  struct Case {
    const char* name;
    // A std::string and not a C string, so that the case with a NUL character keeps its length of
    // one.
    std::string in;
    std::string want;
  };
  // The quote style depends on the content: it's gets double quotes, while a text with both kinds
  // stays in single quotes and has the apostrophe escaped. In invalid UTF-8 each bad byte gives
  // its own replacement character: the three bytes of a surrogate give three, the two bytes of a
  // cut-off sequence give two. Valid characters beyond ASCII pass unchanged.
  const Case cases[] = {
      {"plain", "it", "'it'"},
      {"apostrophe picks double quotes", "it's", "\"it's\""},
      {"both quotes keep single quotes", "a'b\"c", "'a\\'b\"c'"},
      {"double quote alone", "say \"hi\"", "'say \"hi\"'"},
      {"tab", "a\tb", "'a\\tb'"},
      {"line feed and return", "a\nb\r", "'a\\nb\\r'"},
      {"backslash", "a\\b", "'a\\\\b'"},
      {"NUL", std::string(1, '\0'), "'\\x00'"},
      {"other controls", "\x1b\x7f", "'\\x1b\\x7f'"},
      {"non-ASCII unchanged", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "'\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80'"},
      {"invalid byte", "a\xff", "'a\xef\xbf\xbd'"},
      {"overlong form", "\xc0\xaf", "'\xef\xbf\xbd\xef\xbf\xbd'"},
      {"surrogate", "\xed\xa0\x80", "'\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd'"},
      {"truncated sequence", "\xe2\x82", "'\xef\xbf\xbd\xef\xbf\xbd'"},
      {"empty", "", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace zelto::extras::dravik3d

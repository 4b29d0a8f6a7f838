/*
 * Exercises the JSON convention of common/json.h from outside, with sample records and literal
 * texts. The record tests go from struct to Json to text, or from text through JsonParse and
 * get<T>(), so the conversions that JSON_RECORD generates run in both directions. Other tests
 * drive the writers, the number-preserving reader, the indexed object container and the nesting
 * limit. The tests share the sample record types but no state, so their order does not matter.
 */
#include "common/json.h"

#include "common/format.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace common {
namespace {

struct Hop {
  int port = 0;
  std::string endpoint;
  JSON_RECORD(Hop, port, endpoint)
};

// The order of names in JSON_RECORD decides the written order, so the list must change together
// with the expected texts below.
struct Envelope {
  int initial_code = 0;
  std::string message;
  std::optional<std::vector<Hop>> callstack;
  std::map<std::string, int> counts;
  JSON_RECORD(Envelope, initial_code, message, callstack, counts)
};

TEST(Json, RecordsKeepFieldOrderAndMapsAreSorted) {
  Envelope e;
  e.initial_code = 404;
  e.message = "not found";
  // Given in reverse order on purpose: std::map sorts the keys, so alpha is written first.
  e.counts = {{"zeta", 1}, {"alpha", 2}};
  Json j = e;
  EXPECT_EQ(JsonMarshal(j).value(),
            R"({"initial_code":404,"message":"not found","callstack":null,"counts":{"alpha":2,"zeta":1}})");
  e.callstack = std::vector<Hop>{{28711, "/a"}, {28712, "/b"}};
  EXPECT_EQ(JsonMarshal(Json(e)["callstack"]).value(),
            R"([{"port":28711,"endpoint":"/a"},{"port":28712,"endpoint":"/b"}])");
  // An engaged optional holding an empty vector is written as [], while the unset one above gave
  // null.
  e.callstack = std::vector<Hop>{};
  EXPECT_EQ(JsonMarshal(Json(e)["callstack"]).value(), "[]");
}

TEST(Json, ReadingIsLenient) {
  // Covers three lenient cases: from_json looks up only declared names, so "extra" is ignored; the
  // null callstack is skipped by ReadMember; initial_code is absent and keeps its default 0.
  auto j = JsonParse(R"({"message":"x","extra":1,"callstack":null})").value();
  Envelope e = j.get<Envelope>();
  EXPECT_EQ(e.message, "x");
  EXPECT_EQ(e.initial_code, 0);
  EXPECT_FALSE(e.callstack.has_value());
  EXPECT_THROW((void)JsonParse(R"({"initial_code":"x"})").value().get<Envelope>(), Json::exception);
}

TEST(Json, MarshalMatchesTheOriginalEncoding) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json(2.0), "2"},
      {Json(2.5), "2.5"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(123456789.125), "123456789.125"},
      {Json(0.1), "0.1"},
      {Json("<a & b>"), R"("\u003ca \u0026 b\u003e")"},
      {Json("tab\tnl\nq\"bs\\"), R"("tab\tnl\nq\"bs\\")"},
      {Json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {Json("\xe2\x80\xa8"), R"("\u2028")"},
      {Json("caf\xc3\xa9 \xf0\x9f\xa6\x8a"), "\"caf\xc3\xa9 \xf0\x9f\xa6\x8a\""},
      {Json(std::string("bad\xff")), R"("bad\ufffd")"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(nullptr), "null"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonMarshal(c.value).value(), c.text) << c.text;
  }
  EXPECT_EQ(JsonMarshal(Json("<>"), false).value(), R"("<>")");
}

// Mixes widths and signedness, and adds a list and a map so that their elements go through the
// same integer conversion as plain fields.
struct Ints {
  int port = 0;
  std::int64_t count = 0;
  std::uint8_t small = 0;
  std::uint64_t big = 0;
  std::vector<int> list;
  std::map<std::string, std::uint16_t> table;
  JSON_RECORD(Ints, port, count, small, big, list, table)
};

TEST(Json, IntegersThatDoNotFitTheirFieldAreRefused) {
  // What fits is read as before: floats cut toward zero, booleans as 0 and 1.
  Ints ok = JsonParse(R"({"port":5.9,"count":-9223372036854775808,"small":true,"big":18446744073709551615,)"
                      R"("list":[-2147483648,2147483647,-1.5],"table":{"a":65535}})")
                .value()
                .get<Ints>();
  EXPECT_EQ(ok.port, 5);
  EXPECT_EQ(ok.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok.small, 1);
  EXPECT_EQ(ok.big, std::numeric_limits<std::uint64_t>::max());
  // -1.5 becomes -1, not -2, because the conversion truncates instead of rounding down.
  EXPECT_EQ(ok.list, (std::vector<int>{-2147483648, 2147483647, -1}));
  EXPECT_EQ(ok.table.at("a"), 65535);
  // Most values sit just past a limit. 2147483648 is one more than an int holds, and
  // 1.8446744073709552e19 is 2^64 as a double, the first value the upper float test excludes. In
  // the table, -0.0 is accepted as 0, so the refusal comes from 65536.
  for (const char* bad : {R"({"port":2147483648})", R"({"port":1e300})", R"({"count":-9223372936854775808})",
                          R"({"count":9223372036854775808})", R"({"small":256})", R"({"small":-1})",
                          R"({"big":-1})", R"({"big":1.8446744073709552e19})", R"({"list":[1,4294967296]})",
                          R"({"table":{"a":-0.0,"b":65536}})", R"({"port":"1"})"}) {
    EXPECT_THROW((void)JsonParse(bad).value().get<Ints>(), Json::type_error) << bad;
  }
  // The range is tested after truncation: -0.9 is cut to -0.0, which compares equal to 0 and so
  // fits an unsigned type.
  EXPECT_EQ(JsonParse("-0.9").value().get<std::uint8_t>(), 0);
}

TEST(Json, NonFiniteNumbersAreRefused) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // One bad element makes the whole call fail; no partial text is returned.
    auto r = JsonMarshal(Json::array({1, d}));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kJsonError));
  }
  EXPECT_EQ(JsonMarshal(Json(std::numeric_limits<double>::infinity())).error().Message(),
            "json: unsupported value: +Inf");
}

TEST(Json, IndentedForm) {
  Json j = Json::object();
  j["a"] = 1;
  j["b"] = Json::array({1, 2});
  j["c"] = Json::object();
  EXPECT_EQ(JsonMarshalIndent(j, "", "  ").value(), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
}

TEST(Json, RawNumbersKeepTheirText) {
  auto raw = ParseRawJson(R"({"big": 123456789012345678901234567890, "inf": 1e999, "f": 1.50, "s": "x", "l": [true, null]})");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->Find("big")->text, "123456789012345678901234567890");
  EXPECT_EQ(raw->Find("inf")->text, "1e999");
  EXPECT_EQ(raw->Find("f")->text, "1.50");
  EXPECT_EQ(raw->members[0].first, "big");
  EXPECT_EQ(RawJsonText(*raw),
            R"({"big":123456789012345678901234567890,"inf":1e999,"f":1.50,"s":"x","l":[true,null]})");
  auto text = ParseRawJson(R"(["\u00e9\ud83e\udd8a\n", -0.0e-5])");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->items[0].text, "\xc3\xa9\xf0\x9f\xa6\x8a\n");
  EXPECT_EQ(text->items[1].text, "-0.0e-5");
  // In order: a truncated object, text after the value, a leading zero, no digit after the point,
  // a lone minus, a missing colon, a trailing comma, an unescaped control character, a cut-off
  // literal and empty input.
  for (const char* bad : {"{\"a\":", "{} x", "[01]", "[1.]", "[-]", "{\"a\" 1}", "[1,]", "\"\x01\"", "tru", ""}) {
    EXPECT_FALSE(ParseRawJson(bad).has_value()) << bad;
  }
}

TEST(Json, LargeObjectsKeepOrderAndFindEveryMember) {
  // Past the size where members are indexed: order, lookups, a repeated key (first
  // position, last value), erasing, copying and clearing must all agree.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += Sprintf("\"k%d\":%d,", i, i);
  text += "\"k7\":-7}";
  Json j = JsonParse(text).value();
  // 1001 members were written, but the second k7 adds none.
  ASSERT_EQ(j.size(), 1000u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k7"], -7);
  EXPECT_EQ(std::next(j.begin(), 7).key(), "k7");
  for (int i = 0; i < 1000; i += 97) EXPECT_TRUE(j.contains(Sprintf("k%d", i))) << i;
  EXPECT_FALSE(j.contains("k1000"));
  // Erasing the first member shifts every later position, so lookups such as k999 below work only
  // if the index is rebuilt.
  j.erase("k0");
  j.erase("k500");
  EXPECT_EQ(j.begin().key(), "k1");
  EXPECT_FALSE(j.contains("k500"));
  EXPECT_EQ(j.at("k999"), 999);
  j["new"] = true;
  EXPECT_EQ((--j.end()).key(), "new");
  // The index stores positions rather than pointers, so a copied one remains valid for the copied
  // members.
  const Json copy = j;
  EXPECT_EQ(copy.at("new"), true);
  EXPECT_EQ(copy.at("k501"), 501);
  EXPECT_EQ(copy, j);
  // Clearing must drop the index along with the members, since old slots would refer to positions
  // that no longer exist.
  j.clear();
  EXPECT_FALSE(j.contains("k1"));
  j["k1"] = 1;
  EXPECT_EQ(JsonMarshal(j).value(), R"({"k1":1})");
}

TEST(Json, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(JsonParse(nested(kJsonMaxDepth)).has_value());
  auto deep = JsonParse(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  // Offsets count from zero, so the 513th bracket, the first one too deep, is at 512.
  EXPECT_EQ(deep.error().Message(), "invalid JSON at offset 512: nesting too deep");
  EXPECT_TRUE(JsonParseOrDiscarded(nested(5000)).is_discarded());
  // Brackets inside strings do not count.
  EXPECT_TRUE(JsonParse("[\"" + std::string(5000, '[') + "\\\"\"]").has_value());
  // The writers refuse what the readers would, instead of overflowing their stack.
  Json built = Json::array();
  // Starts at one level and adds 1024, giving 1025 levels without going through the parser, which
  // would refuse such text.
  for (int i = 0; i < 2 * kJsonMaxDepth; ++i) built = Json::array({built});
  auto text = JsonMarshal(built);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "json: unsupported value: nested deeper than 512 levels");
  // Exactly 512 levels must pass both reader and writer, so the limit is inclusive on both sides.
  EXPECT_TRUE(JsonMarshal(JsonParse(nested(kJsonMaxDepth)).value()).has_value());
}

}  // namespace
}  // namespace common

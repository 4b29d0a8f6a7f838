/*
 * Drives MessageParser from dictionary text to its results: messages, enumerations, constants,
 * encoded commands and decoded blocks. Input is either compressed by a helper or passed as plain
 * bytes, and it has to be loaded by ProcessIdentify before the lookups are made. One test fills
 * enumerations directly, without any JSON. Failures are compared by their full message text, so
 * the parser's wording and name prefix are part of what is pinned here.
 */
#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/logging/capture.h"

namespace zelto::msgproto {
namespace {

// Makes the zlib form in which a board delivers its dictionary. compressBound gives the worst-case
// size for the buffer; compress then overwrites len with the bytes really written, and the resize
// drops the unused tail.
Bytes Compress(const std::string& text) {
  uLongf len = compressBound(text.size());
  Bytes out(len);
  compress(out.data(), &len, reinterpret_cast<const Bytef*>(text.data()), text.size());
  out.resize(len);
  return out;
}

// Copies the text byte for byte. It serves the cases that skip inflation, and also the one that
// feeds plain JSON to the inflater.
Bytes Raw(const std::string& text) { return Bytes(text.begin(), text.end()); }

using logging::LogCapture;

// The dictionary used by most cases: a pin enumeration with a range and a named
// value, commands and responses that bind to it, an output message and constants.
const char* kDict = R"({
  "enumerations": {"pin": {"PA0": [0, 3], "LED": 1}},
  "commands": {"set_pin pin=%u value=%c": 5, "get_pin oid=%c": 6, "shared x=%u": 5},
  "responses": {"pin_state pin=%u value=%c": 8, "shared x=%u": 7},
  "output": {"progress %u of %u": 9},
  "config": {"CLOCK_FREQ": 1000000, "X": 1.5, "S": "abc", "BIG": 123456789012345678901234567890,
             "L": [1, "a"], "T": " 12 "},
  "version": "v1.2", "build_versions": "gcc 12"
} trailing text is ignored)";

TEST(Dictionary, ReadsMessagesEnumerationsAndConstants) {
  MessageParser p("mcu 'mcu': ");
  // Called without the second argument, ProcessIdentify inflates its input.
  auto st = p.ProcessIdentify(Compress(kDict));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // The kept text is the whole inflated input, including what follows the closing brace, although
  // only the JSON object is parsed.
  EXPECT_EQ(p.GetRawDataDictionary(), kDict);
  EXPECT_EQ(p.GetVersionInfo(), (std::pair<std::string, std::string>{"v1.2", "gcc 12"}));

  // "shared x=%u" is listed twice: first place, last id, kind by its last id.
  const std::vector<MessageInfo> want = {
      {0, "response", "identify_response offset=%u data=%.*s"},
      {1, "response", "identify offset=%u count=%c"},
      {5, "command", "set_pin pin=%u value=%c"},
      {6, "command", "get_pin oid=%c"},
      {7, "response", "shared x=%u"},
      {8, "response", "pin_state pin=%u value=%c"},
      {9, "output", "progress %u of %u"},
  };
  // The list is ordered by id, not by place in the dictionary. Ids 0 and 1 are not in kDict: the
  // parser brings the two identify messages itself. Id 5 is given to both set_pin and shared, but
  // shared ends at 7, so 5 is left to set_pin alone.
  EXPECT_EQ(p.GetMessages(), want);

  // The range [0, 3] is a start and a count, not a start and an end: PA0 expands to PA0=0, PA1=1
  // and PA2=2. LED is a single value and shares 1 with PA1.
  const auto enums = p.GetEnumerations();
  const std::map<std::string, std::int32_t> pins = {{"LED", 1}, {"PA0", 0}, {"PA1", 1}, {"PA2", 2}};
  EXPECT_EQ(*enums.at("pin"), pins);

  // Enumeration binding: names encode to their integers, and decoding picks the name
  // that sorts last among those sharing an integer.
  EXPECT_EQ(*p.CreateCommand("set_pin pin=PA2 value=1"), (Bytes{0x05, 0x02, 0x01}));
  // PA9 looks like a pin of the range but lies past its three names, so encoding fails instead of
  // computing a number.
  auto bad = p.CreateCommand("set_pin pin=PA9 value=1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Unknown value 'PA9' in enumeration 'pin'");
  // The error keeps its own type, from which the enumeration's name can be read, and still counts
  // as a protocol error for callers that test only for that.
  ASSERT_NE(bad.error().As<EnumerationError>(), nullptr);
  EXPECT_EQ(GetEnumParams(*bad.error().As<EnumerationError>()).first, "pin");
  EXPECT_TRUE(bad.error().Is(errors::kProtocolError));
  // Encoding with ready values goes through the same enumeration check as command text. The
  // integer 3 is neither a pin name nor one of the values 0 to 2, and is reported as '3'.
  auto mf = p.LookupCommand("set_pin pin=%u value=%c");
  auto by_int = (*mf)->Encode({Value(3), Value(1)});
  EXPECT_EQ(by_int.error().Message(), "Unknown value '3' in enumeration 'pin'");
  // The bytes are message id 8, pin 1 and value 0. Both LED and PA1 stand for 1, and PA1 sorts
  // last, so it is the name returned.
  auto state = p.Parse(MessageParser::EncodeMsgblock(1, Bytes{0x08, 0x01, 0x00}));
  EXPECT_EQ(state->at("pin"), Value("PA1"));
  // An integer with no name does not fail the decode; it comes back as a question mark followed by
  // the number.
  auto unnamed = p.Parse(MessageParser::EncodeMsgblock(1, Bytes{0x08, 0x09, 0x00}));
  EXPECT_EQ(unnamed->at("pin"), Value("?9"));
  auto out = p.Parse(MessageParser::EncodeMsgblock(1, Bytes{0x09, 0x03, 0x04}));
  EXPECT_EQ(*p.FormatParams(*out), "#output progress 3 of 4");

  EXPECT_EQ(*p.GetConstantFloat("CLOCK_FREQ"), 1000000.0);
  EXPECT_EQ(*p.GetConstant("CLOCK_FREQ"), "1000000");
  // Reading 1.5 as an integer drops the fraction, while the text form below keeps it.
  EXPECT_EQ(*p.GetConstantInt("X"), 1);
  EXPECT_EQ(*p.GetConstant("X"), "1.5");
  // Blanks around a number held in a string are ignored.
  EXPECT_EQ(*p.GetConstantInt("T"), 12);
  // This integer does not fit in 64 bits, so its text is that of the nearest double.
  EXPECT_EQ(*p.GetConstant("BIG"), "1.2345678901234568e+29");
  EXPECT_EQ(*p.GetConstant("L"), "[1, 'a']");
  EXPECT_EQ(p.GetConstantFloat("S").error().Message(), "mcu 'mcu': Unable to parse firmware constant S: abc");
  // A missing constant is an error only when the caller gives no fallback: the optional form
  // returns 0 with false, and the forms with a default return that default.
  EXPECT_EQ(*p.GetConstantFloatOptional("Y"), (std::pair<double, bool>{0., false}));
  EXPECT_EQ(*p.GetConstantIntDefault("Y", 4), 4);
  EXPECT_EQ(*p.GetConstant("Y", "0"), "0");
  auto missing = p.GetConstant("Y");
  EXPECT_EQ(missing.error().Message(), "mcu 'mcu': Firmware constant 'Y' not found");
  EXPECT_TRUE(missing.error().Is(errors::kProtocolError));
}

// Empty message tables are enough to load. Absent version fields read as empty strings, and the
// two messages counted are the built-in identify pair.
TEST(Dictionary, MinimalDictionary) {
  MessageParser p;
  ASSERT_TRUE(p.ProcessIdentify(Raw(R"({"commands": {}, "responses": {}})"), false).has_value());
  EXPECT_EQ(p.GetVersionInfo(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(p.GetMessages().size(), 2u);
}

TEST(Dictionary, IdentifyErrors) {
  auto capture = std::make_shared<LogCapture>();
  // Failed loads write to the log, so output is redirected before the first case runs and the
  // captured text is checked after the last.
  logging::SetOutput(capture);
  struct Case {
    const char* name;
    Bytes data;
    bool decompress;
    std::string want;
  };
  // Several limits here are sums. Enumerations share one budget of 65536 names: after 40000 for X,
  // 25536 remain, so Y's 40000 is refused. A start of 2147483647 with count 2 would end at
  // 2147483648, one past the 32-bit maximum. Cases holding only enumerations fail on them before
  // the absent message tables matter.
  const Case cases[] = {
      {"no responses", Compress(R"({"commands": {}})"), true,
       "mcu 'm': Error during identify: 'NoneType' object is not iterable"},
      {"not zlib", Raw(R"({"commands": {}, "responses": {}})"), true,
       "mcu 'm': Error during identify: zlib: invalid header"},
      {"truncated zlib", [] { Bytes b = Compress(kDict); b.resize(b.size() / 2); return b; }(), true,
       "mcu 'm': Error during identify: unexpected EOF"},
      {"not an object", Raw("[1]"), false, "mcu 'm': Error during identify: expected JSON object"},
      {"null enumerations", Raw(R"({"enumerations": null})"), false,
       "mcu 'm': Error during identify: 'NoneType' object has no attribute 'items'"},
      {"id not a number", Raw(R"({"commands": {"a": "1"}, "responses": {}})"), false,
       "mcu 'm': Error during identify: expected integer, got string"},
      {"id not an integer", Raw(R"({"commands": {"a": 1.5}, "responses": {}})"), false,
       "mcu 'm': Error during identify: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"three-element range", Raw(R"({"enumerations": {"pin": {"PA0": [0, 1, 2]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"PA0\": enumeration range must have two elements"},
      // What a dictionary may ask of the host is bounded: no unbounded expansion, no
      // arithmetic past 64 bits, no unbounded inflation or nesting.
      {"huge range", Raw(R"({"enumerations": {"pin": {"PA": [0, 2147483647]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"PA\": enumeration range count 2147483647 is outside "
       "0..65536"},
      {"ranges add up", Raw(R"({"enumerations": {"a": {"X": [0, 40000]}, "b": {"Y": [0, 40000]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"Y\": enumeration range count 40000 is outside 0..25536"},
      {"negative count", Raw(R"({"enumerations": {"pin": {"PA": [0, -1]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"PA\": enumeration range count -1 is outside 0..65536"},
      {"name index near 2^63", Raw(R"({"enumerations": {"pin": {"PA9223372036854775807": [0, 2]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration name \"PA9223372036854775807\": index "
       "9223372036854775807 is out of range"},
      {"start near 2^63", Raw(R"({"enumerations": {"pin": {"PA": [9223372036854775806, 2]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"PA\": enumeration range start 9223372036854775806 "
       "is out of range"},
      {"start past 32 bits", Raw(R"({"enumerations": {"pin": {"PA": [2147483647, 2]}}})"), false,
       "mcu 'm': Error during identify: invalid enumeration \"PA\": enumeration range start 2147483647 is out of "
       "range"},
      {"inflates without bound", Compress("{\"commands\": {}, \"responses\": {}, \"x\": \"" +
                                          std::string(17 << 20, ' ') + "\"}"),
       true, "mcu 'm': Error during identify: zlib: dictionary inflates to more than 1048576 bytes"},
      {"inflates to a tree of millions of values",
       Compress("{\"commands\": {}, \"responses\": {}, \"x\": [" + [] {
         std::string zeros;
         // Each pass adds two bytes, giving 2 MiB of text that compresses to very little. The
         // expected error comes from the inflater, so the load stops at 1 MiB, before a JSON tree
         // is built from the list.
         for (int i = 0; i < (1 << 20); ++i) zeros += "0,";
         return zeros;
       }() + "0]}"),
       true, "mcu 'm': Error during identify: zlib: dictionary inflates to more than 1048576 bytes"},
      {"nested too deep", Raw(std::string(600, '[') + std::string(600, ']')), false,
       "mcu 'm': Error during identify: invalid JSON at offset 512: nesting too deep"},
      {"bad format", Raw(R"({"commands": {"a b": 1}, "responses": {}})"), false,
       "mcu 'm': Error during identify: invalid message parameter \"b\""},
      {"version not a string", Raw(R"({"commands": {}, "responses": {}, "version": 3})"), false,
       "mcu 'm': Error during identify: json: cannot unmarshal number into Go value of type string"},
  };
  for (const Case& c : cases) {
    // A new parser for each case keeps anything a failed load left behind out of the next one.
    MessageParser p("mcu 'm': ");
    auto st = p.ProcessIdentify(c.data, c.decompress);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(st.error().Is(errors::kProtocolError)) << c.name;
  }
  // Ends the redirection; the shared pointer held here keeps the captured text readable
  // afterwards.
  logging::SetOutput(nullptr);
  EXPECT_NE(capture->Text().find("process_identify error\n"), std::string::npos);

  // A protocol error inside the dictionary is returned as it is, not wrapped.
  MessageParser p;
  auto st = p.ProcessIdentify(Raw(R"({"commands": {}, "responses": {}, "output": {"x %d": 3}})"), false);
  EXPECT_EQ(st.error().Message(), "Invalid output format for 'x %d'");
}

TEST(Dictionary, FillEnumerations) {
  MessageParser p;
  EnumerationInput in;
  // A name without trailing digits is numbered from 0, so start 16 and count 16 give PB0=16 up to
  // PB15=31.
  in["pin"]["PB"] = Value(ValueList{16, 16});
  // Trailing digits are read as a number, so the leading zero is lost: P08 gives P8=40 and P9=41.
  // The range's numbers may also arrive as number text.
  in["pin"]["P08"] = Value(ValueList{NumberText{"40"}, NumberText{"2"}});
  // A count of 0 is valid and adds no name, which is why the total below is 16 + 2 = 18.
  in["pin"]["NONE"] = Value(ValueList{1, 0});
  ASSERT_TRUE(p.FillEnumerations(in).has_value());
  const auto& pins = *p.GetEnumerations().at("pin");
  EXPECT_EQ(pins.at("PB0"), 16);
  EXPECT_EQ(pins.at("PB15"), 31);
  EXPECT_EQ(pins.at("P8"), 40);
  EXPECT_EQ(pins.at("P9"), 41);
  EXPECT_EQ(pins.size(), 18u);
  // A later fill merges, and the first error keeps what came before it.
  EnumerationInput more;
  more["pin"]["A"] = Value(2);
  more["pin"]["B"] = Value("x");
  more["pin"]["C"] = Value(3);
  // Entries are taken in name order: A is stored, B stops the fill, and C is never reached.
  auto st = p.FillEnumerations(more);
  EXPECT_EQ(st.error().Message(), "invalid enumeration \"B\": unsupported enumeration value type string");
  EXPECT_EQ(p.GetEnumerations().at("pin")->count("A"), 1u);
  EXPECT_EQ(p.GetEnumerations().at("pin")->count("C"), 0u);
  // A range may end exactly at the top of the 32-bit values it is sent in.
  EnumerationInput top;
  // The last value is start + count - 1, here 2147483646 + 2 - 1 = 2147483647, the largest that
  // fits.
  top["t"]["T"] = Value(ValueList{2147483646, 2});
  ASSERT_TRUE(p.FillEnumerations(top).has_value());
  EXPECT_EQ(p.GetEnumerations().at("t")->at("T1"), 2147483647);
  EnumerationInput bad_start;
  // The start of a range has to be a number; a string is refused and quoted in the error.
  bad_start["e"]["X"] = Value(ValueList{"a", 1});
  EXPECT_EQ(p.FillEnumerations(bad_start).error().Message(),
            "invalid enumeration \"X\": invalid enumeration range start a");
}

}  // namespace
}  // namespace zelto::msgproto

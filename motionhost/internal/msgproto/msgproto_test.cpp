/*
 * Exercises the message codec from single parameters up to framed blocks. The parameter tests
 * encode values through the shared type objects and decode the bytes again. The text tests pin
 * down how numbers, hex buffers and renderings are read and written. The parser tests mostly start
 * from a fresh MessageParser, which knows only the two identify messages until a dictionary is
 * processed, and compare exact bytes and exact error texts. Wording, prefix and error code are
 * therefore part of the behaviour held fixed here.
 */
#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::msgproto {
namespace {

// A complete block worked by hand: length 8, sequence byte 0x10, message id 1, offset 0, count
// 0x28 (40), two checksum bytes and the closing 0x7e. The framing tests build it, dump it and
// spoil single bytes of it.
const Bytes kIdentifyBlock = {0x08, 0x10, 0x01, 0x00, 0x28, 0x5e, 0x9f, 0x7e};

// Encodes into an empty buffer, so the result holds this parameter's bytes alone, with no message
// id in front. The error text is read only when the expectation fails, which is the only time
// there is an error to read.
Bytes Encode(const ParamType& pt, const Value& v) {
  Bytes out;
  auto st = pt.Encode(out, v);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out;
}

// The cases sit on both sides of each length step. One byte covers -32 to 95; 96 needs a second,
// because a first byte with both 0x60 bits set reads as negative. That is why 96 becomes 80 60
// while -32 is the single byte 60.
TEST(ParamCodec, VariableLengthIntegers) {
  struct Case {
    std::int64_t v;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {95, {0x5f}},
      {96, {0x80, 0x60}},
      {-1, {0x7f}},
      {-32, {0x60}},
      {-33, {0xff, 0x5f}},
      {12287, {0xdf, 0x7f}},
      {12288, {0x80, 0xe0, 0x00}},
      {-4096, {0xe0, 0x00}},
      {-4097, {0xff, 0xdf, 0x7f}},
      {201326592, {0x80, 0xe0, 0x80, 0x80, 0x00}},
      {2147483647, {0x87, 0xff, 0xff, 0xff, 0x7f}},
      {4294967295LL, {0x8f, 0xff, 0xff, 0xff, 0x7f}},
      {-2147483648LL, {0xf8, 0x80, 0x80, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    const Bytes got = Encode(PTInt32(), Value(c.v));
    EXPECT_EQ(got, c.want) << c.v;
    auto back = ParseIntParam(got, 0);
    ASSERT_TRUE(back.has_value());
    // Only the low 32 bits are compared, since a parameter's signed and unsigned readings agree in
    // those bits. The next check makes sure decoding stops exactly at the end of the encoding.
    EXPECT_EQ(static_cast<std::int32_t>(back->first), static_cast<std::int32_t>(c.v)) << c.v;
    EXPECT_EQ(back->second, got.size());
  }
  // Both readings of a 32-bit value decode to the same bits.
  auto neg = PTUint32().Parse(Bytes{0x7f}, 0);
  // The single byte 0x7f decodes to -1, and the unsigned type keeps its low 32 bits, 0xffffffff.
  EXPECT_EQ(neg->value, Value(std::uint32_t{0xffffffff}));
  // No range check per type: 300 for a byte parameter, and its decoding keeps 8 bits.
  EXPECT_EQ(Encode(PTByte(), Value(300)), (Bytes{0x82, 0x2c}));
  // 0x82 0x2c is 2 * 128 + 44 = 300; keeping 8 bits leaves 300 - 256 = 44.
  EXPECT_EQ(PTByte().Parse(Bytes{0x82, 0x2c}, 0)->value, Value(std::uint8_t{44}));
  EXPECT_EQ(PTInt16().Parse(Bytes{0x7f}, 0)->value, Value(std::int16_t{-1}));
}

// Covers refusals on both sides: values the encoder cannot turn into an int64, and input that ends
// before an integer does. 0x80 has its continuation bit set, so it promises a byte that is not
// there.
TEST(ParamCodec, IntegerErrors) {
  Bytes out;
  // This is 2^63, one more than an int64 holds. It gets its own message, distinct from that for a
  // value that is no integer at all.
  auto big = PTUint32().Encode(out, Value(std::uint64_t{9223372036854775808ULL}));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "integer parameter 9223372036854775808 does not fit in int64");
  auto text = PTUint32().Encode(out, Value("x"));
  EXPECT_EQ(text.error().Message(), "unsupported integer parameter type string");
  EXPECT_EQ(ParseIntParam(Bytes{0x80}, 0).error().Message(), "unexpected end of message");
  EXPECT_EQ(ParseIntParam(Bytes{}, 0).error().Message(), "unexpected end of message");
}

TEST(ParamCodec, Strings) {
  EXPECT_EQ(Encode(PTString(), Value("ab")), (Bytes{0x02, 0x61, 0x62}));
  EXPECT_EQ(Encode(PTString(), Value(ValueList{1, 2})), (Bytes{0x02, 0x01, 0x02}));
  // 255 is the longest length one byte can state; with that length byte the encoding takes 256
  // bytes. One character more is refused below.
  EXPECT_EQ(Encode(PTString(), Value(std::string(255, 'a'))).size(), 256u);
  Bytes out;
  EXPECT_EQ(PTString().Encode(out, Value(std::string(256, 'a'))).error().Message(),
            "string parameter is too long: 256 bytes");
  // A list of integers with one outside 0 to 255 is reported as out of range. A list with a
  // non-integer in it gets the other message, and names the element that could not be used.
  EXPECT_EQ(PTString().Encode(out, Value(ValueList{1, 2, 300})).error().Message(), "byte value 300 is out of range");
  EXPECT_EQ(PTString().Encode(out, Value(ValueList{1, "a"})).error().Message(), "unsupported byte value a");
  EXPECT_EQ(PTString().Encode(out, Value(1.5)).error().Message(), "unsupported string parameter type float64");
  // The length byte claims five bytes and only two follow, so nothing is returned, not even the
  // part that arrived.
  EXPECT_EQ(PTString().Parse(Bytes{0x05, 0x61, 0x62}, 0).error().Message(), "unexpected end of message");
  auto ok = PTString().Parse(Bytes{0x02, 0x61, 0x62}, 0);
  EXPECT_EQ(ok->value, Value(Bytes{0x61, 0x62}));
  EXPECT_EQ(ok->pos, 3u);
}

TEST(Renderings, Table) {
  struct Case {
    Value v;
    std::string plain;
  };
  const Case cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(std::uint16_t{7}), "7"},
      {Value(-3), "-3"},
      {Value(1.0), "1.0"},
      {Value(123456.0), "123456.0"},
      {Value(1000000.0), "1e+06"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(0.1), "0.1"},
      {Value(std::nan("")), "nan"},
      {Value(-HUGE_VAL), "-inf"},
      {Value(Bytes{0x61, 0x27, 0x0a, 0xff}), "b\"a'\\n\\xff\""},
      {Value(Bytes{0x5c, 0x09}), "b'\\\\\\t'"},
      {Value("text"), "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderPlain(c.v), c.plain) << c.plain;
  EXPECT_EQ(RenderQuoted(Value("it's")), "\"it's\"");
  // The byte 0xff is not valid UTF-8, so the quoted text carries the replacement character, whose
  // UTF-8 bytes are ef bf bd.
  EXPECT_EQ(RenderQuoted(Value("a\xff")), "'a\xef\xbf\xbd'");
  EXPECT_EQ(RenderDynamic(Value("ab")), "b'ab'");
  EXPECT_EQ(RenderDynamic(Value(ValueList{97, 98})), "b'ab'");
  // 300 is no byte, so the list is shown as a list; 97 and 98 both fit and come out as the bytes
  // 'ab'.
  EXPECT_EQ(RenderDynamic(Value(ValueList{97, 300})), "[97, 300]");
  // A placeholder without an argument becomes empty text. In the next line %% collapses to one
  // percent sign, while %d and a lone trailing % are left as they stand.
  EXPECT_EQ(FormatPercent("a=%s b=%s", {"1"}), "a=1 b=");
  EXPECT_EQ(FormatPercent("100%% %d %", {}), "100% %d %");
}

// A leading 0 means octal, so 010 is 8 and 08 is refused because 8 is no octal digit. Underscores
// may stand only singly and between digits, and the two ends of the int64 range are tested along
// with the first value beyond.
TEST(TextHelpers, IntegerText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"40", 40},       {" 010 ", 8},  {"0x10", 16},   {"0X1f", 31}, {"0o17", 15},    {"0b101", 5},
      {"-12", -12},     {"+7", 7},     {"1_000", 1000}, {"0", 0},    {"08", std::nullopt},
      {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"12a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIntegerText(c.text), c.want) << c.text;
}

// The output length comes from the length of the whole text, prefix and sign included. "0x0102"
// has six characters and gives three bytes, 00 01 02; "abc" has three and gives one, so only the
// low byte bc remains.
TEST(TextHelpers, HexBuffers) {
  struct Case {
    const char* text;
    Bytes want;
  };
  const Case cases[] = {
      {"", {}}, {"0102", {0x01, 0x02}}, {"0x0102", {0x00, 0x01, 0x02}}, {"abc", {0xbc}}, {"-1", {0xff}},
      {"-0001", {0xff, 0xff}},
  };
  for (const Case& c : cases) {
    auto got = ParseBuffer(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_EQ(ParseBuffer("xyz").error().Message(), "invalid hex value \"xyz\"");
  // A prefix with no digits behind it is an error, unlike the empty text, which is an empty
  // buffer.
  EXPECT_FALSE(ParseBuffer("0x").has_value());
}

TEST(MessageParser, LookupCommand) {
  MessageParser p;
  auto ok = p.LookupCommand("identify offset=%u count=%c");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->MsgIDBytes, Bytes{0x01});
  // The text must match the registered format character for character, so a single trailing space
  // is already a mismatch.
  for (const char* bad : {"identify offset=%u count=%c ", "identify offset=%u count=%u"}) {
    auto err = p.LookupCommand(bad);
    ASSERT_FALSE(err.has_value());
    // Format() returns the template before its arguments were filled in, which lets callers
    // recognise the error without comparing names.
    EXPECT_EQ(err.error().Format(), "Command format mismatch: %s vs %s");
    EXPECT_TRUE(err.error().Is(errors::kProtocolError));
  }
  EXPECT_EQ(p.LookupCommand("nosuch x=%u").error().Message(), "Unknown command: nosuch");
  EXPECT_EQ(p.LookupCommand("").error().Message(), "Unknown command: ");
  EXPECT_EQ(*p.LookupMsgid("identify_response offset=%u data=%.*s"), 0);
  // Ids are looked up by the full format text; the bare message name is not a key.
  EXPECT_EQ(p.LookupMsgid("identify").error().Message(), "Unknown command: identify");
}

TEST(MessageParser, CreateCommand) {
  MessageParser p("mcu 'x': ");
  struct Case {
    const char* text;
    Bytes want;
  };
  // Parameters are written in the order of the format, not of the text, and a repeated name takes
  // its last value. Text of blanks alone succeeds with no bytes.
  const Case ok[] = {
      {"identify offset=0 count=40", {0x01, 0x00, 0x28}},
      {"identify count=40 offset=0", {0x01, 0x00, 0x28}},
      {"identify offset=0x10 count=010", {0x01, 0x10, 0x08}},
      {"identify offset=1 count=2 offset=3", {0x01, 0x03, 0x02}},
      {"  ", {}},
  };
  for (const Case& c : ok) {
    auto got = p.CreateCommand(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* want;
  };
  // Each message carries the parser's prefix. A parameter left out surfaces as "Unable to encode",
  // while a word without '=', an unknown name or an unreadable number stops earlier with "Unable
  // to extract params".
  const Bad bad[] = {
      {"identify offset=0", "mcu 'x': Unable to encode: identify"},
      {"identify offset=0 count=40 x=1", "mcu 'x': Unable to extract params from: identify"},
      {"identify offset=0 count", "mcu 'x': Unable to extract params from: identify"},
      {"identify offset=0 count=08", "mcu 'x': Unable to extract params from: identify"},
      {"nosuch a=1", "mcu 'x': Unknown command: nosuch"},
  };
  for (const Bad& c : bad) {
    auto got = p.CreateCommand(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(errors::kProtocolError));
  }
}

// A command that cannot fit one block is refused before it reaches any queue.
TEST(MessageParser, RefusesCommandsLongerThanABlock) {
  MessageParser p;
  const std::string json = R"({"commands": {"put data=%*s": 5}, "responses": {}})";
  ASSERT_TRUE(p.ProcessIdentify(Bytes(json.begin(), json.end()), false).has_value());
  EXPECT_TRUE(p.CreateCommand("put data=" + std::string(114, 'a')).has_value());  // 1 + 1 + 57 bytes
  // 116 hex digits are 58 bytes; with the id and the length byte that makes 60, one over the
  // limit.
  auto err = p.CreateCommand("put data=" + std::string(116, 'a'));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(errors::kProtocolError));
  EXPECT_EQ(err.error().Message(), "Message 'put' encodes to 60 bytes; a message block carries at most 59");
  auto mf = p.LookupCommand("put data=%*s");
  // Encoding straight from values passes the same limit, so skipping the text route does not get
  // round it.
  EXPECT_FALSE((*mf)->Encode({Value(Bytes(58, 1))}).has_value());
}

TEST(MessageParser, ParseAndFormat) {
  MessageParser p;
  const Bytes block = {0x0a, 0x10, 0x00, 0x00, 0x02, 0x61, 0x62, 0x51, 0x49, 0x7e};
  ASSERT_EQ(MessageParser::CheckPacket(block), 10);
  auto params = p.Parse(block);
  ASSERT_TRUE(params.has_value()) << params.error().Message();
  EXPECT_EQ(params->at("offset"), Value(std::uint32_t{0}));
  EXPECT_EQ(params->at("data"), Value(Bytes{0x61, 0x62}));
  EXPECT_EQ(params->at("#name"), Value("identify_response"));
  EXPECT_EQ(*p.FormatParams(*params), "identify_response offset=0 data=b'ab'");

  // Parse accepts exactly one message per block, so a second identify counts as extra data.
  auto two = p.Parse(MessageParser::EncodeMsgblock(0, Bytes{0x01, 0x00, 0x28, 0x01, 0x00, 0x28}));
  EXPECT_EQ(two.error().Message(), "Extra data at end of message");
  // The string claims five bytes, but only 0x61 and the three trailer bytes are left, four in all.
  auto torn = p.Parse(MessageParser::EncodeMsgblock(0, Bytes{0x00, 0x00, 0x05, 0x61}));
  EXPECT_EQ(torn.error().Message(), "unexpected end of message");

  // Id 9 is in no dictionary here. Parsing still succeeds and keeps the entire block, frame bytes
  // included, under #msg.
  const Bytes unknown_block = MessageParser::EncodeMsgblock(3, Bytes{0x09, 0x01});
  auto unknown = p.Parse(unknown_block);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->at("#name"), Value("#unknown"));
  EXPECT_EQ(unknown->at("#msgid"), Value(std::int32_t{9}));
  EXPECT_EQ(unknown->at("#msg"), Value(unknown_block));
  EXPECT_EQ(p.FormatParams(*unknown)->rfind("#unknown b'", 0), 0u);
}

TEST(MessageParser, DumpAndFrames) {
  MessageParser p;
  EXPECT_EQ(MessageParser::EncodeMsgblock(0, Bytes{0x01, 0x00, 0x28}), kIdentifyBlock);
  // An empty payload still makes a five-byte block, and sequence number 3 appears as 0x13.
  EXPECT_EQ(MessageParser::EncodeMsgblock(3, Bytes{}), (Bytes{0x05, 0x13, 0xac, 0x1a, 0x7e}));
  auto dump = p.Dump(kIdentifyBlock);
  ASSERT_TRUE(dump.has_value());
  // The sequence byte is printed whole and in hex, so 10 here stands for 0x10.
  EXPECT_EQ(*dump, (std::vector<std::string>{"seq: 10", "identify offset=0 count=40"}));
  EXPECT_EQ(p.Dump(Bytes{0x05}).error().Message(), "packet is too short");

  struct Case {
    Bytes in;
    int want;
  };
  Bytes bad_crc = kIdentifyBlock;
  bad_crc[5] ^= 1;
  Bytes bad_seq = kIdentifyBlock;
  bad_seq[1] = 0x20;
  Bytes bad_sync = kIdentifyBlock;
  bad_sync[7] = 0x00;
  // 0 means more bytes are needed, as with the two cut-off blocks; -1 means the data cannot be a
  // block; a positive result is the block's length. The last entry declares a length of 4, too
  // short for any block.
  const Case cases[] = {
      {Bytes(kIdentifyBlock.begin(), kIdentifyBlock.begin() + 4), 0},
      {Bytes(kIdentifyBlock.begin(), kIdentifyBlock.begin() + 6), 0},
      {kIdentifyBlock, 8},
      {bad_crc, -1},
      {bad_seq, -1},
      {bad_sync, -1},
      {{0x04, 0x10, 0, 0, 0x7e}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageParser::CheckPacket(c.in), c.want);
}

TEST(MessageParser, OutputFormats) {
  auto of = OutputFormat::New(Bytes{0x20}, "%u of %hu done");
  ASSERT_TRUE(of.has_value());
  // Parsing starts at index 2, on the id 0x20 behind the two header bytes, and reads 3 and 4 from
  // there.
  auto parsed = (*of)->Parse(Bytes{0x07, 0x10, 0x20, 0x03, 0x04, 0, 0, 0x7e}, 2);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->params.at("#msg"), Value("3 of 4 done"));
  EXPECT_EQ(*(*of)->FormatParams(parsed->params), "#output 3 of 4 done");
  auto pct = OutputFormat::New(Bytes{0x21}, "100%% done %c");
  ASSERT_TRUE(pct.has_value());
  // The %% is literal text and takes no parameter; only %c counts.
  EXPECT_EQ((*pct)->ParamTypes.size(), 1u);
  auto bad = OutputFormat::New(Bytes{0x22}, "value %d");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Invalid output format for 'value %d'");
  EXPECT_TRUE(bad.error().Is(errors::kProtocolError));
}

// Unlike the parser's own errors, these come from the format classes and carry no prefix.
TEST(MessageParser, FormatBuildErrors) {
  EXPECT_EQ(MessageFormat::New({}, "  ").error().Message(), "invalid message format \"  \"");
  EXPECT_EQ(MessageFormat::New({}, "a b").error().Message(), "invalid message parameter \"b\"");
  EXPECT_EQ(MessageFormat::New({}, "a b=%u=1").error().Message(), "invalid message parameter \"b=%u=1\"");
  EXPECT_EQ(MessageFormat::New({}, "a b=%d").error().Message(), "unknown message type \"%d\"");
  auto mf = MessageFormat::New({0x05}, "m a=%u b=%s");
  EXPECT_EQ((*mf)->DebugFormat, "m a=%s b=%s");
  EXPECT_EQ((*mf)->Encode({Value(1)}).error().Message(), "not enough parameters for message \"m\"");
  EXPECT_EQ((*mf)->EncodeByName({{"a", Value(1)}}).error().Message(), "missing parameter \"b\"");
  // The surplus value 9 is ignored. The bytes are id 5, a = 1, then a one-byte string holding 'x'
  // (0x78).
  EXPECT_EQ(*(*mf)->Encode({Value(1), Value("x"), Value(9)}), (Bytes{0x05, 0x01, 0x01, 0x78}));
  EXPECT_EQ(ConvertMsgFormat("a=%u b=%hi c=%.*s d=%*s"), "a=%s b=%s c=%s d=%s");
}

TEST(MessageParser, DummyResponse) {
  MessageParser p;
  auto r = p.CreateDummyResponse("identify_response");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at("offset"), Value(std::uint32_t{0}));
  EXPECT_EQ(r->at("data"), Value(Bytes{}));
  EXPECT_EQ(r->at("#name"), Value("identify_response"));
  Params given = {{"offset", Value(7)}};
  // The 7 goes in as a signed integer and comes back as uint32, because the response is encoded
  // and parsed again before it is returned.
  EXPECT_EQ(p.CreateDummyResponse("identify_response", &given)->at("offset"), Value(std::uint32_t{7}));
  EXPECT_EQ(p.CreateDummyResponse("nosuch").error().Message(), "Unknown response: nosuch");
}

}  // namespace
}  // namespace zelto::msgproto

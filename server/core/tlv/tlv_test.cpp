/*
 * Builds profile files byte by byte and checks what the parser and the value decoder make of them:
 * decoded fields, exact error texts and the chain of causes behind an error. The helpers nest:
 * integer writers feed Record, Cat joins records, Record wraps the result again, and File puts the
 * header in front. Record takes its length from the real bytes, so a case that needs a wrong
 * length writes tag and length by hand with U16. The only shared data is constant, so the tests do
 * not depend on their order.
 */
#include "server/core/tlv/tlv.h"

#include <cstring>

#include <gtest/gtest.h>

namespace varnod::tlv {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Low byte first whatever the host's own byte order: 0x1234 is appended as 34 12.
void PutU16(ByteVec& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first, which keeps the whole value little-endian: 0xC262262C is appended as 2C
// 26 62 C2.
void PutU32(ByteVec& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

// Each level of nesting adds 4 bytes. Record(1030, U16(240)) gives 06 04 02 00 F0 00. The length
// is narrowed to 16 bits, so a value must stay at or below 65535 bytes to be described truly.
ByteVec Record(std::uint16_t tag, const ByteVec& value) {
  ByteVec out;
  PutU16(out, tag);
  PutU16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
ByteVec U16(std::uint16_t v) {
  ByteVec out;
  PutU16(out, v);
  return out;
}
ByteVec U32(std::uint32_t v) {
  ByteVec out;
  PutU32(out, v);
  return out;
}
ByteVec F32(float f) {
  std::uint32_t bits;
  // Copies the bit pattern; a numeric conversion would turn 0.95 into 0.
  std::memcpy(&bits, &f, 4);
  return U32(bits);
}
ByteVec Text(const std::string& s) { return ByteVec(s.begin(), s.end()); }
ByteVec Cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 18-byte header the profile export writes, followed by `payload`.
ByteVec File(const ByteVec& payload, std::uint32_t signature = kFileSignature) {
  // The pieces add up to 4 + 2 + 2 + 4 + 4 + 2 = 18 bytes, which must stay equal to
  // kFileHeaderSize or the payload no longer starts where the parser looks for it.
  ByteVec out;
  PutU32(out, signature);
  PutU16(out, 3);
  PutU16(out, 0);
  PutU32(out, 1700000000);
  PutU32(out, static_cast<std::uint32_t>(payload.size()));
  PutU16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A file that parses gives a fixed text, so an error case that unexpectedly succeeds shows up as a
// plain mismatch.
std::string ErrorOf(const ByteVec& file) {
  auto parsed = ParseTlvFileContent(file);
  return parsed ? "<no error>" : parsed.error().Message();
}

// The three zero bytes after the name must be dropped by the string decoder. The date here lies
// inside the profile struct, so it becomes the field creation_date and not the container's date.
const ByteVec kPetgProfile = Cat({
    Record(1016, Cat({Text("PETG"), ByteVec{0, 0, 0}})),
    Record(1001, U32(1700000000)),
    Record(1030, U16(240)),
    Record(1048, F32(0.95f)),
    Record(1205, ByteVec{1}),
    Record(4242, ByteVec{9, 9}),  // unknown: skipped
});

TEST(TlvFileTest, ExportedProfileWithoutContainer) {
  // The profile struct follows the header directly, with no container record around it, and the
  // parser reads it as if it were a container's content.
  auto parsed = ParseTlvFileContent(File(Record(kTagProfileStruct, kPetgProfile)));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const TlvProfile& p = (*parsed)[0];
  EXPECT_EQ(std::get<std::string>(p.at("Name")), "PETG");
  EXPECT_EQ(std::get<std::uint32_t>(p.at("creation_date")), 1700000000u);
  EXPECT_EQ(std::get<std::uint16_t>(p.at("ExtruderTemp")), 240);
  EXPECT_FLOAT_EQ(std::get<float>(p.at("FlowMultiplier")), 0.95f);
  EXPECT_TRUE(std::get<bool>(p.at("FanOuterOnly")));
  // Both container keys are present even when no such record was read; they are then zero.
  EXPECT_EQ(std::get<std::uint16_t>(p.at(kVersionFromContainer)), 0);
  // The header written by File also holds 1700000000, so the zero shows that this key is not
  // filled from the header.
  EXPECT_EQ(std::get<std::uint32_t>(p.at(kCreationDateFromContainer)), 0u);
  // Five known fields and the two container keys; the unknown tag 4242 adds no entry.
  EXPECT_EQ(p.size(), 7u);
}

TEST(TlvFileTest, ContainerVersionAndDateApplyToLaterProfiles) {
  // Version and date stand between the two profiles on purpose: a profile gets the values read
  // before it, so the first keeps zeros and the second gets 5 and 123456.
  const ByteVec container = Cat({
      Record(7777, ByteVec{1, 2, 3}),  // unknown at container level: skipped
      Record(kTagProfileStruct, Record(1016, Text("first"))),
      Record(kTagProfileVersion, U16(5)),
      Record(kTagDateTime, U32(123456)),
      Record(kTagProfileStruct, Record(1016, Text("second"))),
  });
  ByteVec payload = Record(kTagDocProfileContainer, container);
  payload.push_back(0xEE);  // bytes after the container are ignored
  auto parsed = ParseTlvFileContent(File(payload));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*parsed)[0].at("Name")), "first");
  EXPECT_EQ(std::get<std::uint16_t>((*parsed)[0].at(kVersionFromContainer)), 0);
  EXPECT_EQ(std::get<std::uint32_t>((*parsed)[0].at(kCreationDateFromContainer)), 0u);
  EXPECT_EQ(std::get<std::string>((*parsed)[1].at("Name")), "second");
  EXPECT_EQ(std::get<std::uint16_t>((*parsed)[1].at(kVersionFromContainer)), 5);
  EXPECT_EQ(std::get<std::uint32_t>((*parsed)[1].at(kCreationDateFromContainer)), 123456u);
}

TEST(TlvFileTest, LaterFieldReplacesEarlierAndEmptyContainerGivesNoProfiles) {
  // Both records have tag 1030 and so share one field name; the map keeps the later value, 210.
  auto parsed = ParseTlvFileContent(File(Record(
      kTagProfileStruct, Cat({Record(1030, U16(200)), Record(1030, U16(210))}))));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<std::uint16_t>((*parsed)[0].at("ExtruderTemp")), 210);

  // A container of length 0 is a valid file with an empty list, unlike a file that ends after its
  // header, which is an error.
  auto empty = ParseTlvFileContent(File(Record(kTagDocProfileContainer, {})));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TlvFileTest, Errors) {
  struct Case {
    const char* name;
    ByteVec file;
    std::string want;
  };
  // One byte under the header size, the longest input that must fail the size check.
  ByteVec short_file = File({});
  short_file.pop_back();
  // Texts are compared whole, so rewording a parser message means changing it here too. Raw bytes
  // are little-endian: E9 03 is tag 0x03E9, or 1001. Container dates and versions must have their
  // exact length, while number fields inside a profile may be longer than needed.
  const std::vector<Case> cases = {
      {"17 bytes", short_file,
       "TLV file data is too short to contain a valid header (got 17 bytes, need at least 18)"},
      {"wrong signature", File(Record(kTagProfileStruct, {}), 0x04030201),
       "invalid TLV file signature: got 0x04030201, expected 0xC262262C"},
      {"header only", File({}), "TLV data after header is too short to read first tag"},
      {"container runs past the file",
       File(Cat({U16(kTagDocProfileContainer), U16(100), ByteVec(10, 0)})),
       "TLV container length exceeds available data"},
      {"container head cut", File(Cat({U16(kTagDocProfileContainer), ByteVec{1}})),
       "TLV data too short to read first tag and length"},
      {"record head cut in container",
       File(Record(kTagDocProfileContainer, ByteVec{0xE9, 0x03, 4})),
       "TLV data truncated: expected tag and length"},
      {"value cut in container",
       File(Record(kTagDocProfileContainer, Cat({U16(kTagDateTime), U16(4), ByteVec{1, 2}}))),
       "TLV data truncated: expected 4 bytes for value of tag 1001"},
      {"date of 3 bytes", File(Record(kTagDateTime, ByteVec{1, 2, 3})),
       "invalid length for DateTime (tag 1001): expected 4, got 3"},
      {"version of 4 bytes", File(Record(kTagProfileVersion, U32(1))),
       "invalid length for FProfile_SVersion (tag 1119): expected 2, got 4"},
      {"profile field head cut", File(Record(kTagProfileStruct, ByteVec{0x10, 0x04, 2})),
       "failed to parse profile struct (tag 1029): profile struct data truncated: expected tag "
       "and length"},
      {"profile value cut",
       File(Record(kTagProfileStruct, Cat({U16(1016), U16(8), Text("abc")}))),
       "failed to parse profile struct (tag 1029): profile struct data truncated: expected 8 "
       "bytes for value of tag 1016"},
      {"float of 3 bytes", File(Record(kTagProfileStruct, Record(1048, ByteVec{1, 2, 3}))),
       "failed to parse profile struct (tag 1029): failed to parse value for tag 1048 "
       "(FlowMultiplier): data too short for float (need 4 bytes, got 3)"},
      {"GUID of 15 bytes", File(Record(kTagProfileStruct, Record(1120, ByteVec(15, 0xAB)))),
       "failed to parse profile struct (tag 1029): failed to parse value for tag 1120 (GUID): "
       "invalid GUID length (need 16 bytes, got 15)"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(c.file), c.want) << c.name;
  }
}

// The error has three levels: the profile struct, then the tag, then the value decoder. Each must
// stay reachable as an object, not just as part of the joined text.
TEST(TlvFileTest, CauseStaysAttached) {
  auto parsed =
      ParseTlvFileContent(File(Record(kTagProfileStruct, Record(1048, ByteVec{1, 2, 3}))));
  ASSERT_FALSE(parsed);
  const common::Error* cause = parsed.error().Cause();
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->Cause(), nullptr);
  EXPECT_EQ(cause->Cause()->Message(), "data too short for float (need 4 bytes, got 3)");
}

// A bare payload longer than a container's 16-bit length used to be cut at the length
// modulo 65536, silently losing every profile behind the cut.
TEST(TlvFileTest, BarePayloadTooLongForAContainerIsRefused) {
  // Each profile takes 60000 + 4 + 4 = 60008 bytes, so two make 120016. Each record's own length
  // still fits 16 bits; only the whole payload does not.
  const ByteVec name(60000, 'x');
  const ByteVec payload = Cat({Record(kTagProfileStruct, Record(1016, name)),
                               Record(kTagProfileStruct, Record(1016, name))});
  ASSERT_GT(payload.size(), 65535u);
  EXPECT_EQ(ErrorOf(File(payload)),
            "TLV payload of 120016 bytes is too long for a container (at most 65535 bytes)");

  // The largest payload that fits is still read whole.
  const ByteVec fits = Record(kTagProfileStruct, Record(1016, ByteVec(65535 - 8, 'y')));
  // 65527 name bytes plus two record heads of 4 bytes reach the limit exactly.
  ASSERT_EQ(fits.size(), 65535u);
  auto parsed = ParseTlvFileContent(File(fits));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(std::get<std::string>((*parsed)[0].at("Name")).size(), 65535u - 8);
}

TEST(TlvValueTest, DecodesEveryType) {
  ByteVec guid(16);
  // Gives 00, 11, 22 up to FF (15 * 17 = 255), so the expected text also shows that the bytes keep
  // their stored order.
  for (int i = 0; i < 16; ++i) guid[i] = static_cast<std::uint8_t>(i * 17);
  struct Case {
    int type;
    ByteVec bytes;
    TlvValue want;
  };
  // Variants compare equal only when they hold the same alternative, so the exact type of each
  // expected value is checked as well. In the string case the zero inside the text stays and only
  // the two trailing ones go.
  const std::vector<Case> cases = {
      {TypeUint8, {7, 9}, std::uint8_t{7}},
      {TypeUint16, {0x34, 0x12, 0xFF, 0xFF}, std::uint16_t{0x1234}},  // extra bytes ignored
      {TypeUint32, {1, 0, 0, 0x80}, std::uint32_t{0x80000001}},
      {TypeUint64, {1, 2, 3, 4, 5, 6, 7, 8}, std::uint64_t{0x0807060504030201}},
      {TypeUnixTime, U32(1700000000), std::uint32_t{1700000000}},
      {TypeFloat, F32(-2.5f), -2.5f},
      {TypeString, Text(std::string("a\0b\0\0", 5)), std::string("a\0b", 3)},
      {TypeString, {}, std::string()},
      {TypeGUID, guid, std::string("00112233445566778899aabbccddeeff")},
      {TypeBool, {0, 1}, false},
      {TypeBool, {2}, true},
      {TypeContainer, {1, 2}, Bytes{1, 2}},
      {TypeBinary, {}, Bytes{}},
  };
  for (const Case& c : cases) {
    auto v = ParseTlvValue(c.bytes, c.type);
    ASSERT_TRUE(v) << c.type << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << "type " << c.type;
  }
}

TEST(TlvValueTest, Errors) {
  struct Case {
    // A plain int, so that numbers outside the enum, such as 13 and -1, can be passed.
    int type;
    std::size_t size;
    const char* want;
  };
  const std::vector<Case> cases = {
      {TypeUint8, 0, "data too short for uint8 (need 1 byte, got 0)"},
      {TypeUint16, 1, "data too short for uint16 (need 2 bytes, got 1)"},
      {TypeUint32, 3, "data too short for uint32 (need 4 bytes, got 3)"},
      {TypeUint64, 7, "data too short for uint64 (need 8 bytes, got 7)"},
      {TypeUnixTime, 2, "data too short for unix time (need 4 bytes, got 2)"},
      {TypeVLN, 4, "TypeVLN not implemented"},
      {TypeFVLN, 4, "TypeFVLN not implemented"},
      {TypeFloat, 0, "data too short for float (need 4 bytes, got 0)"},
      {TypeGUID, 17, "invalid GUID length (need 16 bytes, got 17)"},
      {TypeBool, 0, "data too short for bool (need at least 1 byte, got 0)"},
      {13, 4, "unknown or unsupported TLV data format: 13"},
      {-1, 0, "unknown or unsupported TLV data format: -1"},
  };
  for (const Case& c : cases) {
    // Parentheses ask for c.size copies of the byte 1; braces would mean a list of two elements.
    auto v = ParseTlvValue(ByteVec(c.size, 1), c.type);
    ASSERT_FALSE(v) << c.type;
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(TlvTagTableTest, HasTheProfileFields) {
  // Pins the size of the table: adding or removing a tag means changing this number.
  EXPECT_EQ(TagMappings().size(), 39u);
  ASSERT_NE(FindTagMapping(1206), nullptr);
  EXPECT_EQ(FindTagMapping(1206)->JsonFieldName, "PressureAdvance");
  EXPECT_EQ(FindTagMapping(1206)->Type, TypeFloat);
  // The version belongs to the container level, so the profile field table must not know its tag.
  EXPECT_EQ(FindTagMapping(kTagProfileVersion), nullptr);
}

}  // namespace
}  // namespace varnod::tlv

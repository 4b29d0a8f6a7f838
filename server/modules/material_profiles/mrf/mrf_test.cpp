/*
 * Checks the built bytes from two sides: by walking the raw records with small helpers, and by
 * handing the result to the server's own TLV reader. The tests start from Sample, change a field
 * where needed, build, and pick out single records by their numeric tag. Tags are written as
 * literals, so a changed constant in the builder shows up as a failure. The last test covers the
 * hexadecimal and trimming helpers on their own.
 */
#include "server/modules/material_profiles/mrf/mrf.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <vector>

#include "server/core/tlv/tlv.h"
#include "server/modules/material_profiles/mrf/text.h"

namespace varnod::modules::material_profiles::mrf {
namespace {

// The value holds the raw bytes after the four-byte head, still undecoded.
struct Record {
  std::uint16_t tag;
  std::string value;
};

// Short names for the readers of text.h, which do not check bounds: the string must hold the bytes
// that are read.
constexpr auto U16 = ReadU16;
constexpr auto U32 = ReadU32;
float F32(std::string_view b) { return std::bit_cast<float>(U32(b, 0)); }

// The field records of a file, checked to fill the container exactly.
std::vector<Record> Fields(const std::string& file) {
  std::vector<Record> out;
  EXPECT_EQ(U16(file, kHeaderSize), kTagProfileContainer);
  // The container's length sits two bytes after its tag and excludes the four-byte head, hence 18
  // + 4 + length.
  const std::size_t end = kHeaderSize + 4 + U16(file, kHeaderSize + 2);
  // A mismatch means stray bytes after the container or a length that disagrees with the body.
  EXPECT_EQ(end, file.size());
  for (std::size_t at = kHeaderSize + 4; at < end;) {
    const std::uint16_t length = U16(file, at + 2);
    out.push_back({U16(file, at), file.substr(at + 4, length)});
    // The step is the head plus the value: the creation record at 22 has 4 value bytes, so the
    // next record starts at 30.
    at += 4 + length;
  }
  return out;
}

// Parses the whole string again on each call and returns the first record with the tag.
std::string Field(const std::string& file, std::uint16_t tag) {
  for (const Record& r : Fields(file)) {
    if (r.tag == tag) return r.value;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no record " << tag;
  return "";
}

Profile Sample() {
  Profile p;
  p.Version = 3;
  p.Name = "PLA Серый";
  p.GUID = "00112233445566778899aabbccddeeff";
  p.ExtruderTemp = 215;
  p.FlExtruderTemp = 220;
  p.TableTemp = 60;
  p.FlTableTemp = 65;
  p.ExtractMaterialTemp = 80;
  p.ChamberTemp = 30;
  p.RadiatorMaxTemp = 52;
  p.IdleTemp = 55;
  p.FanModelCoolingPrc = 90;
  p.FanInflowPrc = 80;
  p.FanCirculationPrc = 70;
  p.IdleTime = 900;
  p.MinLayerTime = 5;
  p.FlowMultiplier = 98.5;
  p.FirstLayerHeightMultiplier = 100;
  p.RetractionLength = 0.5;
  p.UnretractionLength = 0.54;
  p.RetractionSpeed = 20;
  p.FilamentPushOnClearLength = 2;
  p.FilamentReturnLength = 0.25;
  p.ExtractMaterialSpeed = 5;
  p.ZHopMm = 0.4;
  p.RequiredHeaterType = 1;
  p.DryingTemp = 55;
  p.DryingTime = 180;
  p.AfterDryingTemp = 50;
  p.Flag = 2;
  p.VendorRfid = "RF-1";
  p.PressureAdvance = 0.07;
  p.FanOuterOnly = true;
  p.BridgeSpeed = 12.5;
  p.BridgeFanPrc = 42.5;
  return p;
}

TEST(ProfileFile, HeaderAndRecordsInTheirOrder) {
  // Four different bytes in the creation time make a swapped byte order visible.
  const std::string file = BuildProfileFile(Sample(), 0, false, 0x01020304);
  // The signature 0xC262262C with its lowest byte first.
  EXPECT_EQ(file.substr(0, 4), std::string("\x2C\x26\x62\xC2", 4));
  EXPECT_EQ(U16(file, 4), 3) << "version 0 becomes 3";
  EXPECT_EQ(U16(file, 6), 0);
  EXPECT_EQ(U32(file, 8), 0x01020304u);
  EXPECT_EQ(U32(file, 12), file.size() - 18) << "payload size";
  EXPECT_EQ(U16(file, 16), 0);
  // 22 is the header's 18 bytes plus the container's head of 4, so this length is 4 less than the
  // payload size above.
  EXPECT_EQ(U16(file, 20), file.size() - 22) << "container length";
  EXPECT_EQ(U16(BuildProfileFile(Sample(), 7, false, 0), 4), 7);

  std::vector<std::uint16_t> tags;
  for (const Record& r : Fields(file)) tags.push_back(r.tag);
  // The order is that of writing, not of the numbers: 1120 follows 1016, and 1126 and 1127 come
  // last. Moving a line in the builder breaks this list.
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{1001, 1016, 1120, 1030, 1121, 1031, 1122, 1034, 1033, 1032, 1041, 1036,
                                              1037, 1038, 1040, 1039, 1042, 1048, 1049, 1044, 1129, 1045, 1046, 1035,
                                              1050, 1123, 1124, 1125, 1128, 1202, 1203, 1205, 1206, 1126, 1127}));
  EXPECT_EQ(U32(Field(file, 1001), 0), 0x01020304u) << "the header's seconds";
  EXPECT_EQ(Field(file, 1016), "PLA Серый") << "UTF-8 bytes, no terminator";
  EXPECT_EQ(Field(file, 1127), "RF-1");
  EXPECT_EQ(Field(file, 1205), std::string("\x01", 1));
  Profile off = Sample();
  off.FanOuterOnly = false;
  // The length of 1 is needed on the expected side too, or the string would be empty.
  EXPECT_EQ(Field(BuildProfileFile(off, 0, false, 0), 1205), std::string("\x00", 1));
}

// Each case edits one field of a fresh sample and reads back one 16-bit record. Rounding comes
// before clamping: -0.6 rounds to -1 and is then raised to 0, while 42.5 rounds to 43.
TEST(ProfileFile, ValueEncodings) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Profile&);
    bool built_in;
    std::uint16_t tag;
    std::uint16_t want;
  } cases[] = {
      {"bridge fan half rounds up", [](Profile& p) { p.BridgeFanPrc = 42.5; }, false, 1203, 43},
      {"bridge fan rounds down", [](Profile& p) { p.BridgeFanPrc = 42.4; }, false, 1203, 42},
      {"bridge fan below zero", [](Profile& p) { p.BridgeFanPrc = -0.6; }, false, 1203, 0},
      {"bridge fan too large", [](Profile& p) { p.BridgeFanPrc = 70000; }, false, 1203, 65535},
      {"integer below zero", [](Profile& p) { p.ExtruderTemp = -5; }, false, 1030, 0},
      {"integer too large", [](Profile& p) { p.IdleTime = 70000; }, false, 1040, 65535},
      {"flag bit 0 cleared", [](Profile& p) { p.Flag = 3; }, false, 1126, 2},
      {"flag bit 0 set", [](Profile& p) { p.Flag = 2; }, true, 1126, 3},
  };
  for (const Case& c : cases) {
    Profile p = Sample();
    c.edit(p);
    EXPECT_EQ(U16(Field(BuildProfileFile(p, 0, c.built_in, 0), c.tag), 0), c.want) << c.name;
  }
  // The double 0.54 must come back as the nearest float, so the comparison is with 0.54f and not
  // 0.54.
  EXPECT_EQ(F32(Field(BuildProfileFile(Sample(), 0, false, 0), 1129)), 0.54f) << "single precision";
}

TEST(ProfileFile, GuidBytes) {
  const std::string plain = "00112233445566778899aabbccddeeff";
  // The count of 16 keeps the leading zero byte, at which a constructor without it would stop.
  const std::string bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  // The expected digest is taken from the text exactly as given, which proves that the fallback
  // hashes neither the trimmed nor the dash-free form.
  auto md5 = [](const std::string& text) {
    std::string out(16, '\0');
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_md5(), nullptr);
    return out;
  };
  // The first four texts decode to 16 bytes despite dashes, outer white space or upper case. The
  // other three fall back to the digest: 31 digits are odd, 34 digits make 17 bytes, and the last
  // text has 31 digits once its dash and spaces are gone.
  struct Case {
    std::string guid;
    std::string want;
  } cases[] = {
      {plain, bytes},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", bytes},
      {"  00112233445566778899aabbccddeeff\n", bytes},
      {"0123456789ABCDEF0123456789ABCDEF", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67\x89\xAB\xCD\xEF", 16)},
      {plain.substr(1), md5(plain.substr(1))},
      {plain + "00", md5(plain + "00")},
      {" 0011223344556677889-9aabbccddeef ", md5(" 0011223344556677889-9aabbccddeef ")},
  };
  for (const Case& c : cases) {
    Profile p = Sample();
    p.GUID = c.guid;
    EXPECT_EQ(Field(BuildProfileFile(p, 0, false, 0), 1120), c.want) << c.guid;
  }
}

TEST(ProfileFile, TheTlvReaderReadsEveryFieldBack) {
  const Profile p = Sample();
  auto parsed = tlv::ParseTlvFileContent(BuildProfileFile(p, 0, true, 1700000000));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // One container in the input gives one profile.
  ASSERT_EQ(parsed->size(), 1u);
  const tlv::TlvProfile& m = parsed->front();
  // std::get throws when the variant holds another type, so these helpers check the type of a
  // field as well as its value.
  auto u16 = [&](const char* key) { return std::get<std::uint16_t>(m.at(key)); };
  auto f32 = [&](const char* key) { return std::get<float>(m.at(key)); };
  EXPECT_EQ(std::get<std::string>(m.at("Name")), p.Name);
  EXPECT_EQ(std::get<std::string>(m.at("GUID")), p.GUID);
  EXPECT_EQ(std::get<std::string>(m.at("VendorRfid")), p.VendorRfid);
  EXPECT_EQ(std::get<std::uint32_t>(m.at("creation_date")), 1700000000u);
  EXPECT_TRUE(std::get<bool>(m.at("FanOuterOnly")));
  EXPECT_EQ(u16("ExtruderTemp"), 215);
  EXPECT_EQ(u16("FlExtruderTemp"), 220);
  EXPECT_EQ(u16("TableTemp"), 60);
  EXPECT_EQ(u16("FlTableTemp"), 65);
  EXPECT_EQ(u16("ExtractMaterialTemp"), 80);
  EXPECT_EQ(u16("ChamberTemp"), 30);
  EXPECT_EQ(u16("RadiatorMaxTemp"), 52);
  EXPECT_EQ(u16("IdleTemp"), 55);
  EXPECT_EQ(u16("FanModelCoolingPrc"), 90);
  EXPECT_EQ(u16("FanInflowPrc"), 80);
  EXPECT_EQ(u16("FanCirculationPrc"), 70);
  EXPECT_EQ(u16("IdleTime"), 900);
  EXPECT_EQ(u16("MinLayerTime"), 5);
  EXPECT_EQ(u16("RetractionSpeed"), 20);
  EXPECT_EQ(u16("ExtractMaterialSpeed"), 5);
  EXPECT_EQ(u16("RequiredHeaterType"), 1);
  EXPECT_EQ(u16("DryingTemp"), 55);
  EXPECT_EQ(u16("DryingTime"), 180);
  EXPECT_EQ(u16("AfterDryingTemp"), 50);
  // The sample's 42.5 was rounded when written, so this field does not return its original value.
  EXPECT_EQ(u16("BridgeFanPrc"), 43);
  // Flag 2 was built with `built_in` true, which sets bit 0.
  EXPECT_EQ(u16("Flag"), 3);
  EXPECT_EQ(f32("FlowMultiplier"), 98.5f);
  EXPECT_EQ(f32("FirstLayerHeightMultiplier"), 100.0f);
  EXPECT_EQ(f32("RetractionLength"), 0.5f);
  EXPECT_EQ(f32("UnretractionLength"), 0.54f);
  EXPECT_EQ(f32("FilamentPushOnClearLength"), 2.0f);
  EXPECT_EQ(f32("FilamentReturnLength"), 0.25f);
  EXPECT_EQ(f32("ZHopMm"), 0.4f);
  EXPECT_EQ(f32("BridgeSpeed"), 12.5f);
  EXPECT_EQ(f32("PressureAdvance"), 0.07f);
}

TEST(ProfileFileText, HexAndTrimming) {
  EXPECT_EQ(*DecodeHex("00Ff7a"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(EncodeHex(std::string("\x00\xff\x7a", 3)), "00ff7a");
  EXPECT_EQ(DecodeHex("abc").error().Message(), "odd length hex string");
  // The text has an even length, so the bad digit is what gets reported.
  EXPECT_EQ(DecodeHex("0g").error().Message(), "invalid byte: U+0067 'g'");
  // White space inside the text stays.
  EXPECT_EQ(TrimSpace(" \t\r\nx y\v\f "), "x y");
}

}  // namespace
}  // namespace varnod::modules::material_profiles::mrf

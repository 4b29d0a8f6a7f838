#include "server/modules/settings/module/tlv_import/settings_tlv.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <string>

namespace varnod::modules::settings::tlv_import {
namespace {

std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v & 0xFFFF)) + U16(static_cast<std::uint16_t>(v >> 16)); }
std::string F32(float f) { return U32(std::bit_cast<std::uint32_t>(f)); }
std::string Rec(std::uint16_t tag, const std::string& value) {
  return U16(tag) + U16(static_cast<std::uint16_t>(value.size())) + value;
}
std::string Header(std::uint32_t signature = kSettingsTlvSignature) {
  std::string h = U32(signature) + U16(3) + U16(1) + std::string(74, '\0') + U32(0) + U16(0xBEEF);
  EXPECT_EQ(h.size(), 88u);
  return h;
}
std::string File(const std::string& records) { return Header() + Rec(11, records); }
double Widened(float f) { return static_cast<double>(f); }

std::string Alignment(int id, std::optional<float> ox, std::optional<float> oy, float oz, float cx, float cy) {
  std::string r;
  if (id >= 0) r += Rec(1143, U16(static_cast<std::uint16_t>(id)));
  if (ox) r += Rec(1088, F32(*ox));
  if (oy) r += Rec(1089, F32(*oy));
  r += Rec(1090, F32(oz)) + Rec(1092, F32(cx)) + Rec(1093, F32(cy));
  return r;
}

TEST(ParseSettingsTlvContent, BrokenFramesFail) {
  struct Case {
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::string(87, '\0'), "TLV config data is too short to contain a valid header (got 87 bytes, need at least 88)"},
      {Header(0xC262262C), "invalid TLV config signature: got 0xC262262C, expected 0xD262262D"},
      {Header(), "TLV data after header is too short to read first tag"},
      {Header() + "\x0B", "TLV data after header is too short to read first tag"},
      {Header() + U16(11) + "\x01", "TLV data too short to read container tag and length"},
      {Header() + U16(11) + U16(200) + std::string(100, '\0'), "TLV container length exceeds available data"},
  };
  for (const Case& c : cases) {
    auto r = ParseSettingsTlvContent(c.content);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ParseSettingsTlvContent, ReadsEveryKnownValue) {
  const std::string records =
      Rec(1135, F32(1.25f)) +                                   // Z offset
      Rec(1012, Rec(1015, F32(0.4f)) + Rec(1234, "x")) +       // nozzle 0
      Rec(1013, Rec(1015, F32(0.6f))) +                         // nozzle 1
      Rec(1138, Rec(1015, F32(0.8f)) + Rec(1143, U16(1))) +     // replaces nozzle 1
      Rec(1139, Rec(1, "\x01\x02")) +                           // lighting: logged only
      Rec(4242, "zz") +                                         // unknown
      Rec(1151, Rec(1151, Alignment(0, 0.5f, -0.2f, 0.1f, 3, 4)) + Rec(1151, Alignment(1, std::nullopt, std::nullopt, 0.3f, 5, 6)));
  auto r = ParseSettingsTlvContent(File(records));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_DOUBLE_EQ(r->ZOffset, 1.25);
  EXPECT_EQ(r->NozzleDiameters, (std::map<int, double>{{0, Widened(0.4f)}, {1, Widened(0.8f)}}));
  // Nozzle 1's record had no XY: no XY entry, but its Z and cleaner values stand.
  EXPECT_EQ(r->XYOffsets, (std::map<int, Point2D>{{0, {Widened(0.5f), Widened(-0.2f)}}}));
  EXPECT_EQ(r->ToolZOffsets, (std::map<int, double>{{0, Widened(0.1f)}, {1, Widened(0.3f)}}));
  EXPECT_EQ(r->CleanerXYOffsets, (std::map<int, Point2D>{{0, {3, 4}}, {1, {5, 6}}}));
}

TEST(ParseSettingsTlvContent, FindsTheContainer) {
  const std::string records = Rec(1135, F32(2.0f));
  // After four foreign bytes; as bare records; with trailing bytes that are not read.
  for (const std::string& payload : {std::string("\x01\x02\x03\x04") + Rec(11, records), records,
                                     Rec(11, records) + Rec(1135, F32(9.0f))}) {
    auto r = ParseSettingsTlvContent(Header() + payload);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_DOUBLE_EQ(r->ZOffset, 2.0);
  }
  auto empty = ParseSettingsTlvContent(File(Rec(5000, "abc")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ZOffset, 0);
  EXPECT_TRUE(empty->NozzleDiameters.empty() && empty->XYOffsets.empty() && empty->ToolZOffsets.empty() &&
              empty->CleanerXYOffsets.empty());
}

TEST(ParseSettingsTlvContent, DamageInsideTheContainerIsSkipped) {
  // A 2-byte Z offset fails to decode; the rest is still read.
  auto r = ParseSettingsTlvContent(File(Rec(1135, "\x01\x02") + Rec(1013, Rec(1015, F32(0.6f)))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ZOffset, 0);
  EXPECT_FALSE(r->HasZOffset);
  EXPECT_EQ(r->NozzleDiameters.count(1), 1u);

  // A 3-byte diameter ends nozzle 0's configuration: the later diameter is ignored.
  r = ParseSettingsTlvContent(File(Rec(1012, Rec(1015, "\x01\x02\x03") + Rec(1015, F32(0.4f)))));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->NozzleDiameters.empty());

  // Alignment fields directly in the array. A truncated field ends the record, keeping
  // what came before.
  r = ParseSettingsTlvContent(File(Rec(1151, Alignment(1, 1.0f, 2.0f, 0, 0, 0) + U16(1090) + U16(40) + "ab")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->XYOffsets, (std::map<int, Point2D>{{1, {1, 2}}}));
  EXPECT_EQ(r->ToolZOffsets.at(1), 0);

  // A record that holds only the XY alignment gives no Z offset and no cleaner offset,
  // so the stored ones are kept.
  r = ParseSettingsTlvContent(File(Rec(1151, Rec(1151, Rec(1143, U16(1)) + Rec(1088, F32(0.5f)) + Rec(1089, F32(0))))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->XYOffsets, (std::map<int, Point2D>{{1, {0.5, 0}}}));
  EXPECT_TRUE(r->ToolZOffsets.empty());
  EXPECT_TRUE(r->CleanerXYOffsets.empty());

  // A truncated top-level record ends the container; earlier values stay.
  r = ParseSettingsTlvContent(File(Rec(1135, F32(0.5f)) + U16(1012) + U16(30) + "abc"));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->ZOffset, 0.5);
  EXPECT_TRUE(r->HasZOffset);
}

// A record whose heater id is missing or damaged cannot say whose values it holds, and
// two records for one nozzle that differ cannot say which is right: each is left out and
// named, and the rest of the file is read.
TEST(ParseSettingsTlvContent, RecordsThatDoNotSayWhoseTheyAreAreLeftOut) {
  const std::string nozzle_one = Rec(1151, Alignment(0, -0.5f, -0.25f, 0.03f, 0, 0));
  const struct {
    const char* what;
    std::string records;
    std::vector<std::string> skipped;
  } cases[] = {
      {"a heater id of one byte", Rec(1151, nozzle_one + Rec(1151, Rec(1143, "\x01") + Alignment(-1, 7, 8, 0.9f, 0, 0))),
       {"an alignment record with a damaged heater id (X 7.000000, Y 8.000000, Z 0.900000)"}},
      {"no heater id", Rec(1151, nozzle_one + Rec(1151, Alignment(-1, 7, 8, 0.9f, 0, 0))),
       {"an alignment record with no heater id (X 7.000000, Y 8.000000, Z 0.900000)"}},
      {"the same record twice", Rec(1151, nozzle_one + nozzle_one), {}},
      {"a nozzle diameter without a heater id",
       Rec(1151, nozzle_one) + Rec(1138, Rec(1015, F32(0.8f)) + Rec(1143, "\x01")),
       {"a nozzle diameter without a readable heater id"}},
  };
  for (const auto& c : cases) {
    auto r = ParseSettingsTlvContent(File(c.records));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->XYOffsets, (std::map<int, Point2D>{{0, {Widened(-0.5f), Widened(-0.25f)}}})) << c.what;
    EXPECT_EQ(r->ToolZOffsets, (std::map<int, double>{{0, Widened(0.03f)}})) << c.what;
    EXPECT_TRUE(r->NozzleDiameters.empty()) << c.what;
    EXPECT_EQ(r->Skipped, c.skipped) << c.what;
  }

  auto r = ParseSettingsTlvContent(File(Rec(1151, nozzle_one + Rec(1151, Alignment(0, 7, 8, 0.9f, 0, 0)) +
                                                     Rec(1151, Alignment(1, 1, 2, 0.1f, 0, 0)))));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->XYOffsets, (std::map<int, Point2D>{{1, {1, 2}}})) << "the other nozzle is read";
  EXPECT_EQ(r->Skipped, std::vector<std::string>{"2 differing alignment records for tool 0"});
}

TEST(Point2D, PrintsAsTheLogLinesShowIt) {
  std::map<int, Point2D> m{{1, {-10.5, 0.2}}, {0, {1, 2}}};
  EXPECT_EQ(common::Sprintf("%v", m), "map[0:{1 2} 1:{-10.5 0.2}]");
}

}  // namespace
}  // namespace varnod::modules::settings::tlv_import

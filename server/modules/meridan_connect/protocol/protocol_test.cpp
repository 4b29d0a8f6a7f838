#include "server/modules/meridan_connect/protocol/protocol.h"

#include <gtest/gtest.h>

#include "server/modules/meridan_connect/protocol/log.h"

namespace varnod::modules::meridan_connect::protocol {
namespace {

Bytes Header(std::uint16_t protocol, std::uint16_t command, std::uint16_t sub, std::uint16_t length) {
  Bytes b;
  appendU16(b, protocol);
  appendU16(b, command);
  appendU16(b, sub);
  appendU16(b, length);
  return b;
}

GUID Sequence() {
  GUID g{};
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(i);
  return g;
}

TEST(PacketTest, ParseCutsAtLengthAndRefusesShortCuts) {
  struct Case {
    const char* name;
    std::uint16_t length;
    std::size_t trailing;
    std::size_t payload;  // expected payload size; SIZE_MAX: error
  };
  const Case cases[] = {
      {"length zero takes the datagram", 0, 3, 3},
      {"length beyond the datagram takes the datagram", 100, 3, 3},
      {"bytes after length are ignored", 10, 5, 2},
      {"exact header", 8, 4, 0},
      {"length below the header", 4, 4, SIZE_MAX},
  };
  for (const Case& c : cases) {
    Bytes packet = Header(2, 12, 0, c.length);
    for (std::size_t i = 0; i < c.trailing; ++i) packet.push_back(static_cast<std::uint8_t>(0xa0 + i));
    auto parsed = parsePacket(packet);
    if (c.payload == SIZE_MAX) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_EQ(parsed.error().Message(), kLengthBelowHeader) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->payload.size(), c.payload) << c.name;
    if (c.payload > 0) {
      EXPECT_EQ(parsed->payload[0], 0xa0) << c.name;
    }
  }

  const Bytes seven(7, 1);
  auto shortPacket = parsePacket(seven);
  ASSERT_FALSE(shortPacket);
  EXPECT_EQ(shortPacket.error().Message(), kPacketTooShort);
}

TEST(PacketTest, HeaderIsLittleEndianAndRepliesCarryTheRequestBack) {
  const Bytes packet = {0x02, 0x00, 0x26, 0x00, 0x01, 0x00, 0x08, 0x00};
  auto h = parseHeader(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Protocol, 2);
  EXPECT_EQ(h->Command, 38);
  EXPECT_EQ(h->Subcommand, 1);
  EXPECT_EQ(h->Length, 8);

  // The result reply drops the subcommand and the request's length.
  EXPECT_EQ(makeIPCResultResponse(7, 31, 9, 200, 15),
            (Bytes{0x07, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x0f, 0x00, 0x00, 0x00}));
  const Bytes payload = {1, 2, 3};
  EXPECT_EQ(makePacket(1, 0x0102, 0x0304, payload), (Bytes{1, 0, 2, 1, 4, 3, 11, 0, 1, 2, 3}));
}

TEST(FixedStringTest, ReadsUpToTheFieldTheZeroOrTheEnd) {
  const Bytes b = {0x41, 0x42, 0x00, 0x43};
  EXPECT_EQ(fixedString(b, 0, 20), "AB");
  EXPECT_EQ(fixedString(b, 3, 20), "C");
  EXPECT_EQ(fixedString(b, 4, 20), "");
  EXPECT_EQ(fixedString(b, 0, 0), "");
  EXPECT_EQ(fixedString(b, 0, 1), "A");
  const Bytes spaced = {' ', 'x', ' '};
  EXPECT_EQ(fixedString(spaced, 0, 3), " x ") << "no trimming";

  Bytes out;
  appendFixedString(out, "abc", 5);
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 0, 0}));
  out.clear();
  appendFixedString(out, "abcdef", 4);
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 'd'})) << "a full field has no terminating zero";
}

TEST(GUIDTest, TextFormsAndFallbackDigest) {
  const GUID seq = Sequence();
  EXPECT_EQ(guidToID(seq), "00010203-0405-0607-0809-0a0b0c0d0e0f");

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
      {" 00010203-0405-0607-0809-0A0B0C0D0E0F ", true},
      {"000102030405060708090a0b0c0d0e0f", true},
      {"0-0010203-0405-0607-0809-0a0b0c0d0e0f", true},  // dashes anywhere are dropped
      {"00010203-0405-0607-0809-0a0b0c0d0e", false},
      {"00010203-0405-0607-0809-0a0b0c0d0e0f00", false},
      {"0g010203-0405-0607-0809-0a0b0c0d0e0f", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto parsed = parseMaterialGUID(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok && parsed) {
      EXPECT_EQ(*parsed, seq) << c.text;
    }
  }

  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(guidToID(guidFromID("abc")), "90015098-3cd2-4fb0-d696-3f7d28e17f72");
  EXPECT_EQ(guidFromID(" 00010203-0405-0607-0809-0a0b0c0d0e0f"), seq);
  EXPECT_NE(guidFromID(" abc"), guidFromID("abc")) << "the digest is of the untrimmed text";
}

TEST(TLVTest, Appenders) {
  Bytes out;
  appendTLVUint32(out, 1060, 3);
  EXPECT_EQ(out, (Bytes{0x24, 0x04, 0x04, 0x00, 0x03, 0x00, 0x00, 0x00}));
  out.clear();
  appendTLVFloat(out, 2, 1.5f);
  EXPECT_EQ(out, (Bytes{0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0xc0, 0x3f}));
  out.clear();
  appendTLVGUID(out, 0x0102, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[0], 0x02);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 16);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(GUID(readGUID(out, 4)), Sequence());
}

TEST(RequestTest, FieldsAreTakenAsFarAsThePayloadReaches) {
  // Insert task cut inside its GUID: the covered bytes stay, the rest and the later
  // fields are zero.
  Bytes packet = Header(1, 6, 0, 0);
  Bytes from(16, 0xee);
  packet.insert(packet.end(), from.begin(), from.end());
  packet.push_back(0x11);
  packet.push_back(0x22);
  auto r = parseInsertTaskRequest(packet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GUIDFrom, GUID(readGUID(from, 0)));
  GUID expected{};
  expected[0] = 0x11;
  expected[1] = 0x22;
  EXPECT_EQ(r->Guid, expected);
  EXPECT_EQ(r->TaskName, "");
  EXPECT_EQ(r->QtyToPrint, 0);

  // A full extended insert.
  Bytes full = Header(1, 24, 0, 0);
  appendGUID(full, GUID{});
  appendGUID(full, Sequence());
  appendFixedString(full, "part", kTaskNameSize);
  appendU16(full, 2);
  appendU32(full, 12345);
  appendU16(full, 3);
  appendU16(full, 1);
  GUID list{};
  list.fill(0x5a);
  appendGUID(full, list);
  full.push_back(0xff);  // trailing byte ignored
  auto ex = parseInsertTaskExRequest(full);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Task.Guid, Sequence());
  EXPECT_EQ(ex->Task.TaskName, "part");
  EXPECT_EQ(ex->Task.TaskType, TaskFileType::kSlicerJob);
  EXPECT_EQ(ex->Task.TaskSize, 12345u);
  EXPECT_EQ(ex->Task.QtyToPrint, 3);
  EXPECT_EQ(ex->Task.QtyPrinted, 1);
  EXPECT_EQ(ex->ListGUID, list);

  // A u16 the payload holds only in part is 0.
  Bytes qty = Header(1, 16, 0, 0);
  appendGUID(qty, Sequence());
  qty.push_back(7);
  auto q = parseQtyChangeRequest(qty);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Qty, 0);

  // Print parameters: preset payload only past byte 8.
  Bytes params = Header(1, 25, 0, 0);
  appendU32(params, 5);
  for (std::uint8_t b : {1, 2, 3, 4, 9}) params.push_back(b);
  auto pp = parsePrintParamsSetRequest(params);
  ASSERT_TRUE(pp);
  EXPECT_TRUE(pp->Flags.Has(PrintParameterFlags::kMaterialTool0 | PrintParameterFlags::kSpeedTool0));
  EXPECT_FALSE(pp->Flags.Has(PrintParameterFlags::kMaterialTool1));
  EXPECT_EQ(pp->SlaveSpeedPreset, 4);
  EXPECT_EQ(pp->PresetPayload, Bytes{9});

  EXPECT_FALSE(parseGUIDRequest(Bytes(5, 0)));
}

TEST(EnumTest, NamesAndValidity) {
  for (std::uint16_t code : {0, 8, 27, 31, 39, 0xffff}) {
    EXPECT_EQ(String(static_cast<Command>(code)), "unknown command") << code;
    EXPECT_FALSE(Valid(static_cast<Command>(code))) << code;
  }
  EXPECT_EQ(AllCommands().size(), 32u);
  for (Command c : AllCommands()) EXPECT_TRUE(Valid(c)) << static_cast<int>(c);
  EXPECT_EQ(String(Command::kGetEventLog), "get event log");

  EXPECT_EQ(Extension(TaskFileType::kGCode), ".gcode");
  EXPECT_EQ(Extension(TaskFileType::kOlderSlicerJob), ".mrd");
  EXPECT_EQ(Extension(static_cast<TaskFileType>(3)), ".mrdq");
  EXPECT_TRUE(Valid(static_cast<TaskFileType>(3)));
  EXPECT_FALSE(Valid(static_cast<TaskFileType>(4)));
  EXPECT_FALSE(Valid(static_cast<PreheatCommand>(2)));
}

TEST(ModuleLogTest, LinesCarryThePrefixAndTheRawBytes) {
  ModuleLog log;
  std::vector<std::string> lines;
  log.Printf("dropped %d", 1);
  log.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  const Bytes packet = {0x01, 0x00, 0x0d, 0x00, 0x0a, 0x00, 0x00, 0x00};
  auto r = parseChangeNameRequest(packet);
  ASSERT_TRUE(r);
  log.Request("change printer name", *r, packet);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "meridan_connect: change printer name request: {Header:{Protocol:1 Command:13 Subcommand:10 "
            "Length:0} Name:} raw=01 00 0D 00 0A 00 00 00\n");
}

}  // namespace
}  // namespace varnod::modules::meridan_connect::protocol

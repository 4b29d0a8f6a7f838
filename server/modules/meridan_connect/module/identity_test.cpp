// The printer identity block, the discovery reply and the small status commands.
#include <gtest/gtest.h>

#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {
namespace {

using protocol::Bytes;
using testing::Bench;
using testing::Header;
using testing::Quiet;

std::string Field(const Bytes& b, std::size_t at, std::size_t size) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Cuts a longer text as well as filling up a shorter one, just as the fields of the block do.
std::string Padded(std::string text, std::size_t size) {
  text.resize(size, '\0');
  return text;
}

// Chosen to exercise the clean-up steps: a type with a non-zero high byte, a serial number with
// blanks around it, a version with a suffix, and a second toolhead with no name.
env::Environment TwoTools() {
  env::Environment e;
  e.Printer.Type = 0x0103;
  e.Printer.Serial = " SN1 ";
  e.BuildMetadata.Version = "1.2.3-4-gabcdef";
  for (const char* name : {"extruder", ""}) {
    auto head = std::make_shared<hwdata::SimpleToolhead>();
    head->Tool.SetName(name);
    e.Printer.Toolheads.push_back(head);
  }
  return e;
}

TEST(IdentityTest, FieldsOfTheBlock) {
  Bench b(Quiet());
  b.Start(TwoTools());
  MeridanConnect& m = *b.module;
  ASSERT_TRUE(storage::SharedStorage().SetMerconnName("Workshop"));
  ASSERT_TRUE(storage::SharedStorage().SetMeridanNozzleType(0, {4}));
  // Storage accepts 7, so the range check has to happen when the value is read back for the block.
  ASSERT_TRUE(storage::SharedStorage().SetMeridanNozzleType(1, {7}));
  {
    // The names are put straight into the cache, under the mutex its readers use, so no
    // material-profiles module is needed. The second one is 45 characters long, five more than its
    // field.
    std::unique_lock lock(m.stateMu);
    m.cachedMaterialProfileNames = {"PLA Basic", std::string(45, 'p')};
  }
  const Bytes id = m.makePrinterIdentityPayload(m.env);
  ASSERT_EQ(id.size(), 184u);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id[1], 3) << "low byte of the printer type";
  // Patch fills the low 16 bits, minor the next 8 and major the top 8, and the suffix after 1.2.3
  // is ignored.
  EXPECT_EQ(protocol::readU32(id, 2), (1u << 24) + (2u << 16) + 3u);
  EXPECT_EQ(Field(id, 6, 20), Padded("Workshop", 20));
  EXPECT_EQ(Field(id, 26, 50), Padded("SN1", 50));
  EXPECT_EQ(Field(id, 82, 10), Padded("extruder", 10));
  EXPECT_EQ(id[92], 80);
  EXPECT_EQ(Field(id, 93, 40), Padded("PLA Basic", 40));
  // The second tool has no name: its section name "extruder " trimmed.
  EXPECT_EQ(Field(id, 133, 10), Padded("extruder", 10));
  EXPECT_EQ(id[143], 50) << "type 7 is unknown";
  EXPECT_EQ(Field(id, 144, 40), std::string(40, 'p')) << "a full field has no terminator";
}

TEST(IdentityTest, VersionModelNameAndSerialEdges) {
  struct Case {
    const char* version;
    hwdata::PrinterType type;
    const char* serial;
    const char* name;
    std::uint32_t versionWord;
    std::uint8_t model;
    std::string nameField;
    std::string serialField;
  };
  // "2.10" has no patch part and does not parse, so its word is 0, and type 0x200 falls back to
  // model 6. In the second row each part is clamped to its field. The third row's serial number
  // counts as none, so the name falls back to the version and the serial field is empty. The last
  // two rows cut a 25-character name to 20 and keep one of exactly 20 whole.
  const Case cases[] = {
      {"2.10", 0x200, "SN", "", 0, 6, Padded("SN", 20), Padded("SN", 50)},
      {"300.1.70000", 5, "SN", "", (255u << 24) + (1u << 16) + 65535u, 5, Padded("SN", 20), Padded("SN", 50)},
      {"1.2.3", 5, "set_serial_num", "", (1u << 24) + (2u << 16) + 3u, 5, Padded("1.2.3", 20), std::string(50, '\0')},
      {"1.2.3", 5, "SN", "abcdefghijklmnopqrstuvwxy", (1u << 24) + (2u << 16) + 3u, 5, "abcdefghijklmnopqrst",
       Padded("SN", 50)},
      {"1.2.3", 5, "SN", "abcdefghijklmnopqrst", (1u << 24) + (2u << 16) + 3u, 5, "abcdefghijklmnopqrst",
       Padded("SN", 50)},
  };
  for (const Case& c : cases) {
    // Each case starts a new bench, so the environment of the previous one does not leak in.
    Bench b(Quiet());
    env::Environment e;
    e.BuildMetadata.Version = c.version;
    e.Printer.Type = c.type;
    e.Printer.Serial = c.serial;
    b.Start(e);
    ASSERT_TRUE(storage::SharedStorage().SetMerconnName(c.name));
    const Bytes id = b.module->makePrinterIdentityPayload(b.module->env);
    EXPECT_EQ(protocol::readU32(id, 2), c.versionWord) << c.version;
    EXPECT_EQ(id[1], c.model) << c.version;
    EXPECT_EQ(Field(id, 6, 20), c.nameField) << c.name;
    EXPECT_EQ(Field(id, 26, 50), c.serialField) << c.serial;
    EXPECT_EQ(Field(id, 82, 10), Padded("-", 10)) << "no tools";
  }
}

TEST(IdentityTest, MacFromInterfacesOrStableFallback) {
  using Mac = std::array<std::uint8_t, 6>;
  {
    Options o = Quiet();
    // eth0 comes first in the search order but has only three bytes, so the search must go on to
    // wlan0 and not give up.
    o.hardwareAddress = [](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
      if (name == "eth0") return std::vector<std::uint8_t>{1, 2, 3};  // not 6 bytes: skipped
      if (name == "wlan0") return std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
      return std::nullopt;
    };
    Bench b(o);
    b.Start();
    EXPECT_EQ(b.module->discoveryMAC(b.module->env), (Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  }
  Bench b(Quiet());
  b.Start();
  env::Environment e;
  e.Printer.Serial = "A";
  // A one-character seed changes only the second byte, 0x44 ^ 0x41 = 0x05; the rest is the
  // fallback address.
  EXPECT_EQ(b.module->discoveryMAC(e), (Mac{0x02, 0x05, 0x52, 0x41, 0x56, 0x49}));
  e.Printer.Serial = "AB";
  // The second character changes the third byte, with 31 added for its position.
  EXPECT_EQ(b.module->discoveryMAC(e), (Mac{0x02, 0x05, 0x52 ^ ((0x42 + 31) % 256), 0x41, 0x56, 0x49}));
  // This serial number is treated as not set, which makes the version the seed.
  e.Printer.Serial = "set_serial_num";
  e.BuildMetadata.Version = " 1.0 ";
  EXPECT_EQ(b.module->discoveryMAC(e), b.module->discoveryMAC([] {
    env::Environment v;
    v.Printer.Serial = "1.0";
    return v;
  }())) << "the trimmed version is the seed";
  e.BuildMetadata.Version = "";
  // With neither a serial number nor a version the fallback address is returned unchanged, and the
  // log line checked below is written.
  EXPECT_EQ(b.module->discoveryMAC(e), (Mac{0x02, 0x44, 0x52, 0x41, 0x56, 0x49}));
  const auto lines = b.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "using fake mac\n");
}

TEST(DiscoveryTest, ProbesAndTheStateByte) {
  Bench b(Quiet());
  b.Start();
  MeridanConnect& m = *b.module;
  // The sender's address is left at its default, since answerDiscovery uses it only for the log.
  auto answer = [&](std::string probe) {
    Datagram d;
    d.data.assign(probe.begin(), probe.end());
    return m.answerDiscovery(d, m.env);
  };
  struct Case {
    std::string probe;
    std::optional<std::uint8_t> subversion;
  };
  // Strings with zero bytes are given an explicit length, as a plain literal would end at the
  // first one.
  const Case cases[] = {
      {"DSRV2.3", 3},
      {std::string("DSRV2.3\0\0\0", 10), 3},
      {"DSRV2.3 ", std::nullopt},
      {"DRAVIK3D", 2},
      {"dravik3d", std::nullopt},
      {std::string("\0", 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = answer(c.probe);
    ASSERT_EQ(reply.has_value(), c.subversion.has_value()) << c.probe;
    if (!reply) continue;
    ASSERT_EQ(reply->size(), 192u);
    // After the version bytes come command 12, state 2 for an idle printer, a zero byte and the
    // length 192, with 16-bit values low byte first.
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 8), (Bytes{2, *c.subversion, 12, 0, 2, 0, 192, 0})) << c.probe;
  }

  struct State {
    bool playing, paused, busy;
    const char* reading;
    bool preheat;
    std::uint8_t expected;
  };
  // The second row has a blank reading id, which must not hide preheating. The third has playing
  // and preheating together, where playing wins. The others set one sign of activity at a time.
  const State states[] = {
      {false, false, false, "", false, 2},   {false, false, false, " ", true, 1},
      {true, false, false, "", true, 0},     {false, true, false, "", false, 0},
      {false, false, true, "", false, 0},    {false, false, false, "r1", false, 0},
  };
  for (const State& s : states) {
    {
      std::unique_lock lock(m.stateMu);
      m.cachedPlaybackStatus = {};
      m.cachedPlaybackStatus.is_playing = s.playing;
      m.cachedPlaybackStatus.is_paused = s.paused;
      m.cachedPlaybackStatus.is_busy = s.busy;
      m.cachedPlaybackStatus.reading_id = s.reading;
      m.preheatEnabled = s.preheat;
    }
    // Byte 4 of the header is the state.
    EXPECT_EQ(m.makeDiscoveryResponseForSubversion(m.env, 2)[4], s.expected) << s.reading << s.preheat;
  }
}

TEST(DiscoveryTest, ProfileNamesComeFromTheToolProfiles) {
  modules::testing::FakeModules fakes;
  auto routes = fakes.Add("material-profiles");
  routes.PUT("/get_tool_profile", [](webengine::Context& c) {
    const common::Json body = common::Json::parse(c.Body());
    if (body.value("tool_id", -1) == 0) {
      // The blank name forces the fallback to the path, which needs both the trailing slash and
      // the blanks before it removed.
      c.JSON(200, common::Json{{"path", "/materials/user/PETG  /"}, {"profile", {{"Name", "  "}}}});
    } else {
      // Tool 1 fails on purpose: its name must come out empty without affecting tool 0, and the
      // failure must be logged.
      c.JSON(500, common::Json{{"message", "no tool"}});
    }
  });
  Options o = Quiet();
  o.resolve = [&](const std::string& name) { return fakes.Port(name); };
  Bench b(o);
  b.Start();
  // Called directly, so the result does not depend on the timing of the refresh loop.
  b.module->refreshDiscoveryProfiles();
  EXPECT_EQ(b.module->cachedDiscoveryToolMaterialProfileName(0), "PETG");
  EXPECT_EQ(b.module->cachedDiscoveryToolMaterialProfileName(1), "");
  EXPECT_EQ(b.module->cachedDiscoveryToolMaterialProfileName(2), "");
  bool logged = false;
  // Looks through all the lines, because others may be logged before or after this one.
  for (const std::string& line : b.Lines()) logged |= line.starts_with("meridan_connect: failed to get material profile for tool 1: ");
  EXPECT_TRUE(logged);
}

TEST(StatusCommandsTest, StatusNameSearchAndFreeSpace) {
  Bench b(Quiet());
  env::Environment e;
  e.Printer.Serial = "SN-7";
  b.Start(e);
  MeridanConnect& m = *b.module;

  auto status = m.handleGetPrinterStatus(Header(2, 12, 0, 8));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 192u);
  // The same reply as for discovery, except that the second byte is 0 and the state byte is 0.
  // 0xC0 is 192, the full length.
  EXPECT_EQ(Bytes(status->begin(), status->begin() + 8), (Bytes{0x02, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xC0, 0x00}));
  // Seven bytes, one short of a header, get no answer.
  EXPECT_FALSE(m.handleGetPrinterStatus(Bytes(7, 2)));

  struct Name {
    std::string payload;
    std::string stored;
  };
  // A name is cut at 20 characters or at the first zero byte, whichever comes first, and an empty
  // one is stored as it is.
  const Name names[] = {
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},
      {std::string("ab\0cd", 5), "ab"},
      {"", ""},
  };
  for (const Name& n : names) {
    // The length field says 0 although the name follows, so the handler has to go by the bytes it
    // received.
    Bytes packet = Header(1, 13, 4, 0);
    packet.insert(packet.end(), n.payload.begin(), n.payload.end());
    auto reply = m.handleChangeName(packet);
    ASSERT_TRUE(reply) << n.payload;
    EXPECT_EQ(*reply, Header(1, 13, 4, 8));
    EXPECT_EQ(storage::SharedStorage().GetMerconnName().value(), n.stored);
  }
  // Relies on the last case above having stored an empty name.
  EXPECT_EQ(discoveryPrinterName(m.env), "SN-7") << "an empty name falls back to the serial";

  // The header claims 40 bytes but only 9 are sent; the command is still acknowledged, with a bare
  // 8-byte header that repeats the 3.
  Bytes search = Header(1, 14, 3, 40);
  search.push_back(9);
  EXPECT_EQ(m.handleSearchStart(search).value(), Header(1, 14, 3, 8));
  EXPECT_EQ(m.handleSearchStop(Header(1, 15, 0, 0)).value(), Header(1, 15, 0, 8));

  // The expected reply is a header and two 32-bit values, 0 and 2, 16 bytes in all. The 5 in the
  // request header is not echoed.
  Bytes space = Header(1, 19, 0, 16);
  protocol::appendU32(space, 0);
  protocol::appendU32(space, 2);
  EXPECT_EQ(m.handleGetFreeSpaceOnUSBDrive(Header(1, 19, 5, 8)).value(), space);
}

}  // namespace
}  // namespace varnod::modules::meridan_connect

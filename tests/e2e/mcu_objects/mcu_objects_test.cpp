// The real zelto against one and two real sim_mcu boards (pseudo-terminal and UDP):
// reaching ready, RESTART and FIRMWARE_RESTART, a board shut down before and after
// connect, a board that goes silent, and the debug output file of -o.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/msgproto/parser.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Member;
using zelto::value::Map;
using zelto::value::Value;

// The CRC-32 of "allocate_oids count=0", the whole configuration of a board that no
// module uses.
constexpr const char* kEmptyConfigFinalize = "finalize_config crc=3912464276";

// One simulated board: fault commands on its standard input, every accepted command in
// a record file.
e2e::SimBoardOptions BoardOptions(const std::string& transport) {
  e2e::SimBoardOptions o;
  o.program = SIM_MCU_PROGRAM;
  o.transport = transport;
  o.record = true;
  return o;
}

class McuObjectsTest : public e2e::ZeltoHostTest {
 protected:
  McuObjectsTest() : ZeltoHostTest(ZELTO_PATH, "") {}

  std::string Log() const { return ReadText("zelto.log"); }
  int LogCount(const std::string& text) const {
    const std::string log = Log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, int times = 1, std::chrono::milliseconds timeout = 15s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (LogCount(text) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A client once the host reports `state` in its webhooks status.
  std::unique_ptr<Client> WaitState(const std::string& state, std::chrono::milliseconds timeout = 20s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      auto c = std::make_unique<Client>(Path("api.sock"));
      if (c->connected() && WebhooksField(*c, "state") == Value(state)) return c;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }
  Value Query(Client& c, const std::string& object) { return e2e::QueryStatus(c, object); }
  // Polled while the host starts, so a reply without the field is no failure.
  Value WebhooksField(Client& c, const std::string& field) {
    Value wh = Query(c, "webhooks");
    const Value* v = wh.Find(field);
    return v != nullptr ? *v : Value();
  }
  void Script(Client& c, const std::string& script) {
    c.Write(*zelto::webhooks::EncodeJson(Map{{"id", 99}, {"method", "gcode/script"}, {"params", Map{{"script", script}}}}) +
            "\x03");
  }
};

TEST_F(McuObjectsTest, OneBoardReadyRestartAndFirmwareRestart) {
  e2e::SimBoard board(BoardOptions("pty"));
  Write("printer.cfg", "[mcu]\nserial: " + board.Address() + "\nrestart_method: command\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  // The board writes its record every 20 ms.
  ASSERT_TRUE(board.WaitCount(kEmptyConfigFinalize, 1));
  auto first = board.Recorded();
  auto at = std::find(first.begin(), first.end(), "allocate_oids count=0");
  ASSERT_NE(at, first.end());
  ASSERT_NE(at + 1, first.end());
  EXPECT_EQ(*(at + 1), kEmptyConfigFinalize);
  EXPECT_TRUE(WaitLog("Configured MCU 'mcu' (")) << Log();

  Value mcu = Query(*c, "mcu");
  EXPECT_EQ(Member(mcu, {"mcu_version"}), Value("sim-mcu-1"));
  EXPECT_EQ(Member(mcu, {"mcu_constants", "CLOCK_FREQ"}), Value(16000000));

  // Same configuration: the board keeps its configuration; only its state is read.
  const int get_config = board.Count("get_config");
  Script(*c, "RESTART");
  c.reset();
  ASSERT_TRUE(WaitLog("Restarting printer")) << Log();
  c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_EQ(board.Count("allocate_oids count=0"), 1);
  EXPECT_EQ(board.Count(kEmptyConfigFinalize), 1);
  EXPECT_TRUE(board.WaitCount("get_config", get_config + 2));
  EXPECT_EQ(board.Count("reset"), 0);

  // A firmware restart resets the board by command and configures it afresh.
  Script(*c, "FIRMWARE_RESTART");
  c.reset();
  ASSERT_TRUE(board.WaitCount("reset", 1)) << Log();
  ASSERT_TRUE(board.WaitCount("allocate_oids count=0", 2)) << Log();
  c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_TRUE(WaitLog("Attempting MCU 'mcu' reset command")) << Log();
  EXPECT_TRUE(board.WaitCount(kEmptyConfigFinalize, 2));
  EXPECT_EQ(board.Count(kEmptyConfigFinalize), 2);
}

TEST_F(McuObjectsTest, BoardShutdownReachesTheStatus) {
  e2e::SimBoard board(BoardOptions("pty"));
  Write("printer.cfg", "[mcu]\nserial: " + board.Address() + "\nrestart_method: command\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  ASSERT_TRUE(board.Input("shutdown Timer too close"));
  c = WaitState("shutdown");
  ASSERT_TRUE(c) << Log();
  const Value msg = WebhooksField(*c, "state_message");
  ASSERT_TRUE(msg.IsText());
  EXPECT_TRUE(msg.AsText().starts_with("MCU 'mcu' shutdown: Timer too close\nThis often indicates the host computer "
                                       "is overloaded."))
      << msg.AsText();
  EXPECT_TRUE(msg.AsText().ends_with("Printer is shutdown\n")) << msg.AsText();
  // The board is known to be shut down: the host does not stop it again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(board.Count("emergency_stop"), 0);
  EXPECT_TRUE(WaitLog("MCU 'mcu' shutdown: Timer too close\n")) << "the shutdown dump";
}

TEST_F(McuObjectsTest, ShutdownBoardAtConnectIsResetByFirmwareRestart) {
  e2e::SimBoard board(BoardOptions("pty"));
  ASSERT_TRUE(board.Input("shutdown"));
  Write("printer.cfg", "[mcu]\nserial: " + board.Address() + "\nrestart_method: command\n");
  StartZelto();
  ASSERT_TRUE(WaitLog("MCU 'mcu' is in shutdown, resetting")) << Log();
  ASSERT_TRUE(board.WaitCount("reset", 1)) << Log();
  // The cycle ends with a firmware restart; the next one finds the reset board and
  // configures it once.
  ASSERT_TRUE(WaitLog("Restarting printer")) << Log();
  ASSERT_TRUE(WaitState("ready")) << Log();
  EXPECT_TRUE(board.WaitCount(kEmptyConfigFinalize, 1));
  EXPECT_EQ(board.Count("allocate_oids count=0"), 1);
  EXPECT_EQ(board.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(LogCount("MCU 'mcu' is in shutdown, resetting"), 1) << Log();
}

TEST_F(McuObjectsTest, SilentBoardIsReportedOnce) {
  e2e::SimBoard board(BoardOptions("pty"));
  Write("printer.cfg", "[mcu]\nserial: " + board.Address() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  ASSERT_TRUE(board.Input("silent on"));
  c = WaitState("shutdown", 30s);
  ASSERT_TRUE(c) << Log();
  const Value msg = WebhooksField(*c, "state_message");
  ASSERT_TRUE(msg.IsText());
  EXPECT_TRUE(msg.AsText().starts_with("Lost communication with MCU 'mcu'\n")) << msg.AsText();
  // Later checks find the board still silent and stay quiet.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(LogCount("Timeout with MCU 'mcu' (eventtime="), 1) << Log();
  EXPECT_EQ(LogCount("Transition to shutdown state: Lost communication with MCU 'mcu'"), 1) << Log();
}

TEST_F(McuObjectsTest, TwoBoardsPtyAndUdp) {
  e2e::SimBoard primary(BoardOptions("pty"));
  e2e::SimBoard secondary(BoardOptions("udp"));
  Write("printer.cfg", "[mcu]\nserial: " + primary.Address() + "\nrestart_method: command\n\n[mcu extruder]\nudp_path: " +
                           "127.0.0.1:" + secondary.Address() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_TRUE(primary.WaitCount(kEmptyConfigFinalize, 1));
  EXPECT_TRUE(secondary.WaitCount(kEmptyConfigFinalize, 1));
  EXPECT_EQ(primary.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(secondary.Count(kEmptyConfigFinalize), 1);
  EXPECT_TRUE(WaitLog("Configured MCU 'extruder' (")) << Log();
  EXPECT_EQ(Member(Query(*c, "mcu extruder"), {"mcu_version"}), Value("sim-mcu-1"));

  // A host restart with the same configuration leaves both boards configured.
  Script(*c, "RESTART");
  c.reset();
  ASSERT_TRUE(WaitLog("Restarting printer")) << Log();
  c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_EQ(primary.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(secondary.Count(kEmptyConfigFinalize), 1);

  // A shutdown of the secondary stops the primary too and names the secondary.
  ASSERT_TRUE(secondary.Input("shutdown"));
  c = WaitState("shutdown");
  ASSERT_TRUE(c) << Log();
  const Value msg = WebhooksField(*c, "state_message");
  ASSERT_TRUE(msg.IsText());
  EXPECT_TRUE(msg.AsText().starts_with("MCU 'extruder' shutdown: Simulated shutdown\n")) << msg.AsText();
  EXPECT_TRUE(primary.WaitCount("emergency_stop", 1)) << Log();
  EXPECT_EQ(secondary.Count("emergency_stop"), 0);
}

TEST_F(McuObjectsTest, SilentSecondaryIsNamed) {
  e2e::SimBoard primary(BoardOptions("pty"));
  e2e::SimBoard secondary(BoardOptions("udp"));
  Write("printer.cfg", "[mcu]\nserial: " + primary.Address() + "\n\n[mcu extruder]\nudp_path: 127.0.0.1:" +
                           secondary.Address() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  ASSERT_TRUE(secondary.Input("silent on"));
  c = WaitState("shutdown", 30s);
  ASSERT_TRUE(c) << Log();
  const Value msg = WebhooksField(*c, "state_message");
  ASSERT_TRUE(msg.IsText());
  EXPECT_TRUE(msg.AsText().starts_with("Lost communication with MCU 'extruder'\n")) << msg.AsText();
  EXPECT_EQ(LogCount("Timeout with MCU 'mcu' (eventtime="), 0) << Log();
  // The primary still answers and is stopped.
  EXPECT_TRUE(primary.WaitCount("emergency_stop", 1)) << Log();
}

// Splits a debug output file into its message blocks and decodes every command.
std::vector<std::string> DecodeOutput(const std::string& path, const zelto::msgproto::MessageParser& parser) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t len = static_cast<unsigned char>(data[pos]);
    if (len < 5 || pos + len > data.size()) {
      ADD_FAILURE() << "bad block at " << pos;
      break;
    }
    std::vector<std::uint8_t> block(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + len));
    EXPECT_EQ(zelto::msgproto::MessageParser::CheckPacket(block), static_cast<int>(len)) << "block at " << pos;
    auto msgs = parser.ParseAll(block);
    EXPECT_TRUE(msgs.has_value()) << "block at " << pos;
    if (msgs) {
      for (auto& m : *msgs) {
        auto text = parser.FormatParams(m);
        out.push_back(text ? *text : "?");
      }
    }
    pos += len;
  }
  return out;
}

TEST_F(McuObjectsTest, FileOutputWritesValidBlocks) {
  Write("printer.cfg", "[mcu]\nserial: /dev/null\n\n[mcu extruder]\nserial: /dev/null\n");
  extra_args_ = {"-o", Path("out.bin"), "-d", SIM_MCU_DICTIONARY, "-d", "extruder=" + std::string(SIM_MCU_DICTIONARY)};
  StartZelto();
  ASSERT_TRUE(WaitLog("Configured MCU 'mcu' (500 moves)")) << Log() << ReadText("stderr.txt");
  ASSERT_TRUE(WaitLog("Configured MCU 'extruder' (500 moves)")) << Log();
  ASSERT_TRUE(WaitState("ready")) << Log();

  std::ifstream in(SIM_MCU_DICTIONARY, std::ios::binary);
  std::string dict((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  zelto::msgproto::MessageParser parser;
  ASSERT_TRUE(parser.ProcessIdentify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict.data()),
                                                                   dict.size()),
                                     false));
  for (const char* file : {"out.bin", "out.bin-extruder"}) {
    SCOPED_TRACE(file);
    auto cmds = DecodeOutput(Path(file), parser);
    auto at = std::find(cmds.begin(), cmds.end(), "allocate_oids count=0");
    ASSERT_NE(at, cmds.end()) << ::testing::PrintToString(cmds);
    ASSERT_NE(at + 1, cmds.end());
    EXPECT_EQ(*(at + 1), kEmptyConfigFinalize);
    // No microcontroller answers: nothing is queried.
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "get_config"), 0);
  }
}

}  // namespace

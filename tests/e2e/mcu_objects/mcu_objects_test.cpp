// The real zelto against one and two real sim_mcu boards (pseudo-terminal and UDP):
// reaching ready, RESTART and FIRMWARE_RESTART, a board shut down before and after
// connect, a board that goes silent, and the debug output file of -o.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "tests/e2e/support/zelto_host.h"
#include "tests/e2e/zelto_api/client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using zelto::value::Map;
using zelto::value::Value;

// The CRC-32 of "allocate_oids count=0", the whole configuration of a board that no
// module uses.
constexpr const char* kEmptyConfigFinalize = "finalize_config crc=3912464276";

// One simulated board as a child process: its first line names its endpoint, fault
// commands go to its standard input, every accepted command to a record file.
class SimBoard {
 public:
  explicit SimBoard(const std::string& transport) {
    char rec[] = "/tmp/mcu_objects_recordXXXXXX";
    const int fd = ::mkstemp(rec);
    if (fd >= 0) ::close(fd);
    record_ = rec;
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {SIM_MCU_PROGRAM, "-transport=" + transport, "-record=" + record_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, SIM_MCU_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    control_ = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') first_line_.push_back(c);
    ::close(out[0]);
  }
  ~SimBoard() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(record_.c_str());
  }
  // "pty /dev/pts/N" or "udp PORT": the second word.
  std::string Endpoint() const { return first_line_.substr(first_line_.find(' ') + 1); }
  void Control(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(control_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::vector<std::string> Recorded() const {
    std::ifstream f(record_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  int Count(const std::string& line) const {
    auto r = Recorded();
    return static_cast<int>(std::count(r.begin(), r.end(), line));
  }
  // Waits until `line` has been recorded `times` times.
  bool WaitCount(const std::string& line, int times, std::chrono::milliseconds timeout = 10s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (Count(line) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string record_;
  std::string first_line_;
};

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
  Value Query(Client& c, const std::string& object) {
    Value reply = c.Call("objects/query", Map{{"objects", Map{{object, nullptr}}}});
    const Value* result = reply.Find("result");
    if (result == nullptr || result->Find("status") == nullptr) return Value();
    const Value* obj = result->Find("status")->Find(object);
    return obj != nullptr ? *obj : Value();
  }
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
  SimBoard board("pty");
  Write("printer.cfg", "[mcu]\nserial: " + board.Endpoint() + "\nrestart_method: command\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  auto first = board.Recorded();
  auto at = std::find(first.begin(), first.end(), "allocate_oids count=0");
  ASSERT_NE(at, first.end());
  ASSERT_NE(at + 1, first.end());
  EXPECT_EQ(*(at + 1), kEmptyConfigFinalize);
  EXPECT_TRUE(WaitLog("Configured MCU 'mcu' (")) << Log();

  Value mcu = Query(*c, "mcu");
  EXPECT_EQ(*mcu.Find("mcu_version"), Value("sim-mcu-1"));
  EXPECT_EQ(*mcu.Find("mcu_constants")->Find("CLOCK_FREQ"), Value(16000000));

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
  EXPECT_EQ(board.Count(kEmptyConfigFinalize), 2);
}

TEST_F(McuObjectsTest, BoardShutdownReachesTheStatus) {
  SimBoard board("pty");
  Write("printer.cfg", "[mcu]\nserial: " + board.Endpoint() + "\nrestart_method: command\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  board.Control("shutdown Timer too close");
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
  SimBoard board("pty");
  board.Control("shutdown");
  Write("printer.cfg", "[mcu]\nserial: " + board.Endpoint() + "\nrestart_method: command\n");
  StartZelto();
  ASSERT_TRUE(WaitLog("MCU 'mcu' is in shutdown, resetting")) << Log();
  ASSERT_TRUE(board.WaitCount("reset", 1)) << Log();
  // The cycle ends with a firmware restart; the next one finds the reset board and
  // configures it once.
  ASSERT_TRUE(WaitLog("Restarting printer")) << Log();
  ASSERT_TRUE(WaitState("ready")) << Log();
  EXPECT_EQ(board.Count("allocate_oids count=0"), 1);
  EXPECT_EQ(board.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(LogCount("MCU 'mcu' is in shutdown, resetting"), 1) << Log();
}

TEST_F(McuObjectsTest, SilentBoardIsReportedOnce) {
  SimBoard board("pty");
  Write("printer.cfg", "[mcu]\nserial: " + board.Endpoint() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  board.Control("silent on");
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
  SimBoard primary("pty");
  SimBoard secondary("udp");
  Write("printer.cfg", "[mcu]\nserial: " + primary.Endpoint() + "\nrestart_method: command\n\n[mcu extruder]\nudp_path: " +
                           "127.0.0.1:" + secondary.Endpoint() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_EQ(primary.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(secondary.Count(kEmptyConfigFinalize), 1);
  EXPECT_TRUE(WaitLog("Configured MCU 'extruder' (")) << Log();
  EXPECT_EQ(*Query(*c, "mcu extruder").Find("mcu_version"), Value("sim-mcu-1"));

  // A host restart with the same configuration leaves both boards configured.
  Script(*c, "RESTART");
  c.reset();
  ASSERT_TRUE(WaitLog("Restarting printer")) << Log();
  c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  EXPECT_EQ(primary.Count(kEmptyConfigFinalize), 1);
  EXPECT_EQ(secondary.Count(kEmptyConfigFinalize), 1);

  // A shutdown of the secondary stops the primary too and names the secondary.
  secondary.Control("shutdown");
  c = WaitState("shutdown");
  ASSERT_TRUE(c) << Log();
  const Value msg = WebhooksField(*c, "state_message");
  ASSERT_TRUE(msg.IsText());
  EXPECT_TRUE(msg.AsText().starts_with("MCU 'extruder' shutdown: Simulated shutdown\n")) << msg.AsText();
  EXPECT_TRUE(primary.WaitCount("emergency_stop", 1)) << Log();
  EXPECT_EQ(secondary.Count("emergency_stop"), 0);
}

TEST_F(McuObjectsTest, SilentSecondaryIsNamed) {
  SimBoard primary("pty");
  SimBoard secondary("udp");
  Write("printer.cfg", "[mcu]\nserial: " + primary.Endpoint() + "\n\n[mcu extruder]\nudp_path: 127.0.0.1:" +
                           secondary.Endpoint() + "\n");
  StartZelto();
  auto c = WaitState("ready");
  ASSERT_TRUE(c) << Log();
  secondary.Control("silent on");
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
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    int err = ::open(Path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    const std::string dict_extruder = "extruder=" + std::string(SIM_MCU_DICTIONARY);
    ::execl(zelto_path_.c_str(), zelto_path_.c_str(), Path("printer.cfg").c_str(), "-I", Path("printer").c_str(), "-a",
            Path("api.sock").c_str(), "-l", Path("zelto.log").c_str(), "-o", Path("out.bin").c_str(), "-d",
            SIM_MCU_DICTIONARY, "-d", dict_extruder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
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

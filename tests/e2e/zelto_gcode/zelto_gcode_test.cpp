// The real zelto on a temporary configuration: G-code over its pseudo-terminal and
// from a debug input file, with the exit codes of the host cycles.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "tests/e2e/support/process.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable or missing file reads as empty text, so a check that some text is present fails on
// it while a check that text is absent passes.
std::string ReadFile(const std::string& path) { return common::ReadFileText(path).value_or(""); }

class ZeltoTest : public e2e::ZeltoHostTest {
 protected:
  ZeltoTest() : ZeltoHostTest(ZELTO_PATH, "# no microcontrollers, no printer section\n") {}
  // GoogleTest calls only the most derived TearDown, so the base class's has to be called from
  // here.
  void TearDown() override {
    term_.Close();
    ZeltoHostTest::TearDown();
  }

  // The program path goes in front as argv[0], so callers list only the options. A run that
  // outlasts 20 s is cut off and shows in timed_out.
  e2e::ProcessResult RunToEnd(std::vector<std::string> args) {
    args.insert(args.begin(), ZELTO_PATH);
    return e2e::RunProcess(args, 20s);
  }

  // Starts zelto on the pseudo-terminal and the socket and opens the terminal.
  void Start() {
    StartZelto();
    // Polls for at most 200 x 20 ms = 4 s. Running out is not reported here. The terminal link is
    // then checked once, without a wait of its own, so it has to exist by the time the socket
    // does.
    for (int i = 0; i < 200 && !fs::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(Path("printer"))));
    ASSERT_TRUE(term_.Open(Path("printer")));
    // Reading past the greeting matters: tests compare later output exactly, and a leftover Ready
    // line would also satisfy their next wait for Ready.
    ASSERT_NE(ReadUntil("// Zeltor state: Ready\n").find("Ready"), std::string::npos);
  }
  void Send(const std::string& text) { ASSERT_TRUE(term_.Send(text)); }
  // Everything the host wrote until `want` appeared (or 5 s passed).
  std::string ReadUntil(const std::string& want) { return term_.ReadUntil(want); }
  // One request on a fresh socket connection; the reply frame without its 0x03.
  std::string Request(const std::string& json) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = Path("api.sock");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // The failure comes back as text in place of a reply, so the caller's expectation fails and
    // prints it.
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "connect failed";
    std::string frame = json + "\x03";
    (void)::write(s, frame.data(), frame.size());
    std::string reply;
    char buf[4096];
    // A stream socket may deliver the reply in pieces, so reading goes on until the 0x03 that ends
    // a frame. The 5 s limit applies to each wait, not to the whole reply; a timeout, end of
    // stream or error leaves the loop with what has arrived.
    while (reply.find('\x03') == std::string::npos) {
      struct pollfd pf{s, POLLIN, 0};
      if (::poll(&pf, 1, 5000) <= 0) break;
      ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    // Without a terminator find gives npos and substr keeps the whole partial text, which then
    // shows up in the failed comparison.
    return reply.substr(0, reply.find('\x03'));
  }

  e2e::Terminal term_;
};

// The three writes form "M900 X1" and "STATUS". The pauses give the host time to read each piece
// separately, and the exact comparison shows that nothing was answered before the newline
// completed the line.
TEST_F(ZeltoTest, TerminalJoinsPiecesAndAnswers) {
  Start();
  Send("M9");
  std::this_thread::sleep_for(50ms);
  Send("00 X1");
  std::this_thread::sleep_for(50ms);
  Send("\nSTATUS\n");
  std::string out = ReadUntil("// Zeltor state: Ready\n");
  EXPECT_EQ(out, "// Unknown command:\"M900\"\n// Zeltor state: Ready\n");
  Send("SET_X\nHELP X\n");
  out = ReadUntil("!! Malformed command 'HELP X'\n");
  // The two errors differ in form: an unknown name gets an informational "//" line, a known
  // command with bad arguments a "!!" line.
  EXPECT_EQ(out, "// Unknown command:\"SET_X\"\n!! Malformed command 'HELP X'\n");
}

TEST_F(ZeltoTest, EmergencyStopRunsBeforeTheLinesAheadOfIt) {
  Start();
  // One read holds both lines: M112 acts before M900 is run, which then meets the
  // shutdown state instead of the unknown-command reply.
  Send("M900\nM112\n");
  // Both checks below search the text gathered up to this message, so an unknown-command reply
  // sent ahead of it would be caught.
  std::string out = ReadUntil("!! Shutdown due to M112 command\n");
  EXPECT_EQ(out.find("Unknown command"), std::string::npos) << out;
  EXPECT_NE(out.find("// Zeltor state: Shutdown\n"), std::string::npos) << out;
  std::string status = Request(R"({"id":7,"method":"objects/query","params":{"objects":{"webhooks":["state"]}}})");
  EXPECT_NE(status.find(R"("state":"shutdown")"), std::string::npos) << status;
  // RESTART starts a new cycle, which is ready again.
  Send("RESTART\n");
  // The result holds everything before the new Ready, which is why the old cycle's Disconnect can
  // be looked for in it.
  out = ReadUntil("// Zeltor state: Ready\n");
  EXPECT_NE(out.find("// Zeltor state: Disconnect\n"), std::string::npos) << out;
  EXPECT_TRUE(LogShows("Restarting printer"));
}

TEST_F(ZeltoTest, ScriptOverTheSocketRepliesOnTheTerminal) {
  Start();
  std::string reply = Request(R"({"id":1,"method":"gcode/script","params":{"script":"M901"}})");
  // The socket reply carries only an empty result; the text the command produced is read from the
  // terminal instead.
  EXPECT_EQ(reply, R"({"id":1,"result":{}})");
  EXPECT_EQ(ReadUntil("\n"), "// Unknown command:\"M901\"\n");
}

TEST_F(ZeltoTest, DebugInputFileRunsAfterReadyAndEndsTheHost) {
  struct Case {
    const char* name;
    const char* config;
    const char* gcode;
    int exit_code;
    // These are full texts to find, whereas not_in_log holds bare command names that the loop
    // below wraps in the unknown-command message.
    std::vector<std::string> in_log;
    std::vector<std::string> not_in_log;
  };
  // An unknown command does not end the run: M901 still follows M900 in the first case. A
  // malformed HELP does, so in the second case M901 is never reached.
  const Case cases[] = {
      {"end of file exits 0; an unfinished last line is not run", "", "M900\nM901\nM902", 0,
       {"Unknown command:\"M900\"", "Unknown command:\"M901\"", "gcode input EOF, requesting exit"},
       {"M902"}},
      {"a failing line ends the run with error_exit", "", "M900\nHELP X\nM901\n", 255,
       {"Unknown command:\"M900\"", "Malformed command 'HELP X'"},
       {"M901"}},
      {"a configuration error ends the run", "[no_such_module]\nvalue: 1\n", "M900\n", 255,
       {"Config error: "},
       {"M900"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("printer.cfg", c.config);
    Write("job.gcode", c.gcode);
    auto r = RunToEnd({Path("printer.cfg"), "-i", Path("job.gcode"), "-l", Path("file.log"), "-v"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::string log = ReadFile(Path("file.log"));
    for (const auto& want : c.in_log) EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    for (const auto& bad : c.not_in_log) {
      // Looks for the reply rather than the bare name, because only the reply shows that the line
      // was run.
      EXPECT_EQ(log.find("Unknown command:\"" + bad + "\""), std::string::npos) << bad;
    }
    // Each case uses the same log path, so the file is removed to keep one case's lines from
    // counting for the next.
    fs::remove(Path("file.log"));
  }
}

// Failures to start exit with 1, unlike the 255 of a run that started and then ended in an error.
TEST_F(ZeltoTest, StartFailuresExitOne) {
  auto missing = RunToEnd({Path("printer.cfg"), "-i", Path("nope.gcode")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("zelto: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("nope.gcode"), std::string::npos) << missing.err;

  // A regular file where the terminal link should go is not deleted.
  Write("printer", "someone's file");
  auto taken = RunToEnd({Path("printer.cfg"), "-I", Path("printer")});
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("is not a symbolic link"), std::string::npos) << taken.err;
  // The message alone would not prove the file survived, so its content is compared too.
  EXPECT_EQ(ReadFile(Path("printer")), "someone's file");
}

TEST_F(ZeltoTest, ImportTestNeedsNoConfiguration) {
  auto r = RunToEnd({"--import-test"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind("Imported ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" modules:\n"), std::string::npos) << r.out;
}

}  // namespace

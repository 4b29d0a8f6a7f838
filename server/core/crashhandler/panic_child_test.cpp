// The crash handler child across server restarts: each "server" is a process of its own
// that starts its handler as the server does (a child that runs RunPanicServerChild),
// and is then killed as a crash or the watchdog ends it. Every handler serves on the
// same private port and watches the same private crash file, so the handler of a
// killed server must give way for the next one to serve at all.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/fileutil.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/crashhandler/crash_report.h"
#include "server/core/crashhandler/panic_handler.h"
#include "server/core/zeltoconn/scripted_peer.h"

namespace varnod::crashhandler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Server {
  pid_t pid = -1;      // the server
  pid_t handler = -1;  // its crash handler
};

struct ServerOptions {
  // The motion host's socket; empty: one that nothing serves.
  std::string zelto_socket;
  // The server ends before its handler's first step (a stop in its first moments).
  bool gone_before_handler = false;
  // What such a server writes to the crash file before it ends (a crash in its first
  // moments).
  std::string report_before_gone = {};
  std::chrono::milliseconds listen_wait = 10s;
  // The handler's first step waits until this file exists (a handler slow to start).
  std::string handler_starts_after = {};
  // The server names its crash file to its handler (an older server does not).
  bool names_its_file = true;
  // Once its crash file is made, the server begins its session in the event log: a
  // line "<server pid> session" in "log.db", where the handlers' crash events go too.
  bool begins_a_session = false;
};

class PanicChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/panic-child-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    // The handlers of killed servers come to this process, which reaps them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (const Server& s : servers_) {
      for (pid_t p : {s.handler, s.pid}) {
        if (p > 0 && ::kill(p, SIGKILL) == 0) ::waitpid(p, nullptr, 0);
      }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    fs::remove_all(dir_);
  }

  std::string CrashFile() const { return dir_ + "/crash.log"; }
  std::string Events() const { return common::ReadFileText(dir_ + "/log.db").value_or(""); }

  // A server: it truncates the crash file and starts its handler, whose crash events go
  // to "log.db" as lines "<handler pid> <event code>".
  Server StartServer(const ServerOptions& o = {}) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t server = ::fork();
    if (server == 0) {
      ::close(pipe_fds[0]);
      // As the server's start: the crash of the server before is filed first.
      WaitForEarlierCrashFiled(CrashFile(), kEarlierCrashFiledWithin);
      std::optional<CrashFileId> crash_file_id;
      if (auto fd = OpenCrashFile(CrashFile()); fd) {
        if (o.names_its_file) crash_file_id = CrashFileIdOf(*fd);
        ::close(*fd);
      }
      const pid_t self = ::getpid();
      if (o.begins_a_session) std::ofstream(dir_ + "/log.db", std::ios::app) << self << " session\n";
      const pid_t handler = ::fork();
      if (handler == 0) {
        // Adopted by the test process once the server is gone.
        while (o.gone_before_handler && ::getppid() == self) std::this_thread::sleep_for(1ms);
        while (!o.handler_starts_after.empty() && !fs::exists(o.handler_starts_after)) {
          std::this_thread::sleep_for(1ms);
        }
        EventServices services = EventServices::Defaults();
        services.append_crash_event = [](const std::string& db, std::uint8_t, std::uint32_t code,
                                         const std::string&) -> common::Status {
          std::ofstream(db, std::ios::app) << ::getpid() << " " << code << "\n";
          return common::Ok();
        };
        RunPanicServerChild(PanicChildOptions{.crash_file = CrashFile(),
                                              .address = "127.0.0.1:" + std::to_string(port_),
                                              .zelto_socket_path =
                                                  o.zelto_socket.empty() ? dir_ + "/zelto.sock" : o.zelto_socket,
                                              .persistant_path = dir_,
                                              .poll_locale = false,
                                              .server_pid = self,
                                              .listen_wait = o.listen_wait,
                                              .crash_file_id = crash_file_id},
                            services);
      }
      [[maybe_unused]] auto w = ::write(pipe_fds[1], &handler, sizeof handler);
      if (o.gone_before_handler) {
        if (!o.report_before_gone.empty()) std::ofstream(CrashFile(), std::ios::app) << o.report_before_gone;
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    Server s{server, -1};
    EXPECT_EQ(::read(pipe_fds[0], &s.handler, sizeof s.handler), static_cast<ssize_t>(sizeof s.handler));
    ::close(pipe_fds[0]);
    servers_.push_back(s);
    return s;
  }
  void Kill(const Server& s) {
    ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(s.pid, nullptr, 0), s.pid);
  }
  // The handler has ended by itself with exit status 0.
  bool EndedCleanly(pid_t handler) {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(handler, &status, WNOHANG) == handler; }, 20s);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool Running(pid_t handler) {
    int status = 0;
    return ::waitpid(handler, &status, WNOHANG) == 0;
  }
  // The status of GET "/" on the port; 0 when nothing answers.
  int PanicState(std::string* body = nullptr) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(1s);
    auto r = cli.Get("/");
    if (!r) return 0;
    if (body != nullptr) *body = r->body;
    return r->status;
  }
  // Plays the motion host for a switch-off whose fans are the chamber's recirculation and
  // the part fan.
  void AnswerTheSwitchOff(zeltoconn::testing::ScriptedPeer& host) {
    const struct {
      std::string frame, reply;
    } answers[] = {
        {R"({"id":0,"method":"gcode/script","params":{"script":"TURN_OFF_HEATERS"}})", R"({"id":0,"result":{}})"},
        {R"({"id":0,"method":"objects/list"})", R"({"id":0,"result":{"objects":["fan_generic recirculation","fan"]}})"},
        {R"({"id":0,"method":"gcode/script","params":{"script":"SET_FAN_SPEED FAN=recirculation SPEED=0\nM107\nTURN_OFF_HEATERS"}})",
         R"({"id":0,"result":{}})"},
    };
    for (const auto& a : answers) {
      ASSERT_TRUE(host.Accept(20s)) << "the handler did not ask for " << a.frame;
      EXPECT_EQ(host.ReadFrame(), a.frame);
      host.WriteFrame(a.reply);
      host.Drop();
    }
  }
  void WriteReport(const std::string& text) { std::ofstream(CrashFile(), std::ios::app) << text; }
  std::string HandledBy(pid_t handler) const { return std::to_string(handler) + " "; }

  std::string dir_;
  int port_ = 0;
  std::vector<Server> servers_;
};

TEST_F(PanicChildTest, TheHandlerOfAServerKilledWithoutAReportGivesWayToTheNextOne) {
  const Server first = StartServer();
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  ASSERT_NO_FATAL_FAILURE(Kill(first));
  // The next server comes up at once, while the old handler may still hold the port.
  const Server second = StartServer();
  EXPECT_TRUE(EndedCleanly(first.handler)) << "the old handler is still there";

  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  // A crash: the crash output writes the report, then the process ends.
  WriteReport("panic: boom\n\nthread main [running]:\n");
  ASSERT_NO_FATAL_FAILURE(Kill(second));
  std::string body;
  ASSERT_TRUE(WaitFor([&] { return PanicState(&body) == 200; }, 20s));
  EXPECT_NE(body.find("boom"), std::string::npos) << body;
  ASSERT_TRUE(WaitFor([&] { return Events().find(HandledBy(second.handler)) != std::string::npos; }, 20s)) << Events();
  EXPECT_EQ(Events(), HandledBy(second.handler) + std::to_string(PackEventCode(3, 1, 0, 0)) + "\n");
}

TEST_F(PanicChildTest, AHandledCrashStaysOnOfferUntilTheNextServerStarts) {
  const Server first = StartServer();
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  // A crash: the crash output writes the report, then the process ends.
  WriteReport("panic: first crash\n\nthread main [running]:\n");
  ASSERT_NO_FATAL_FAILURE(Kill(first));
  std::string body;
  ASSERT_TRUE(WaitFor([&] { return PanicState(&body) == 200; }, 20s));
  EXPECT_NE(body.find("first crash"), std::string::npos) << body;
  ASSERT_TRUE(WaitFor([&] { return Events().find(HandledBy(first.handler)) != std::string::npos; }, 20s)) << Events();
  EXPECT_TRUE(Running(first.handler));
  EXPECT_EQ(PanicState(), 200);

  const Server second = StartServer();
  EXPECT_TRUE(EndedCleanly(first.handler)) << "the old handler is still there";
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  WriteReport("panic: second crash\n");
  ASSERT_NO_FATAL_FAILURE(Kill(second));
  ASSERT_TRUE(WaitFor([&] { return PanicState(&body) == 200; }, 20s));
  EXPECT_NE(body.find("second crash"), std::string::npos) << body;
  ASSERT_TRUE(WaitFor([&] { return Events().find(HandledBy(second.handler)) != std::string::npos; }, 20s)) << Events();
}

// A service manager that restarts the server at once: the new server comes up while the
// crashed one's handler still waits for its report to be quiet. The new server's start
// waits until that handler has filed the crash and stopped the motion host, which is
// still the crashed server's then: the crash is filed once, in the crashed server's
// session of the event log, before the new server's session begins, and the new
// server's handler serves. Before, a restart within a second of the crash began its
// session first, and the crash was filed in it, after the new run's own events.
TEST_F(PanicChildTest, ACrashIsFiledOnceInItsServersSessionWhateverTheRestartsDelay) {
  for (const std::chrono::milliseconds restart_after : {300ms, 1000ms, 2000ms}) {
    SCOPED_TRACE(std::to_string(restart_after.count()) + " ms");
    fs::remove(dir_ + "/log.db");
    zeltoconn::testing::ScriptedPeer host;
    const Server crashed = StartServer({.zelto_socket = host.path(), .begins_a_session = true});
    ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
    WriteReport("panic: crash before a restart\n\nthread main [running]:\n");
    ASSERT_NO_FATAL_FAILURE(Kill(crashed));
    // The crashed server's motion host, which its handler stops while the new server's
    // start waits.
    auto stopped = std::async(std::launch::async, [&host] {
      if (!host.Accept(20s)) return std::string("the crashed server's motion host was not stopped");
      std::string frame = host.ReadFrame().value_or("");
      host.WriteFrame(R"({"id":0,"result":{}})");
      host.Drop();
      return frame;
    });
    std::this_thread::sleep_for(restart_after);  // the service manager's delay
    const Server next = StartServer({.zelto_socket = host.path(), .begins_a_session = true});
    EXPECT_EQ(stopped.get(), R"({"id":0,"method":"emergency_stop"})");
    EXPECT_TRUE(EndedCleanly(crashed.handler)) << "the crashed server's handler is still there";
    ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s))
        << "the new server's handler does not serve";
    EXPECT_EQ(Events(), std::to_string(crashed.pid) + " session\n" + HandledBy(crashed.handler) +
                            std::to_string(PackEventCode(3, 1, 0, 0)) + "\n" + std::to_string(next.pid) + " session\n");
    ASSERT_NO_FATAL_FAILURE(Kill(next));
    ASSERT_NO_FATAL_FAILURE(AnswerTheSwitchOff(host));
    EXPECT_TRUE(EndedCleanly(next.handler));
  }
}

// A handler that finds no crash file at its start (its server, an older one that names
// no file, had it removed, or the handler was started alone) has no report of its
// server to wait for: a file that comes to the name after it is another server's. It
// neither files that file's report nor stops or switches off the motion host. Before, it
// filed that report as its server's crash, yet stopped no motion host.
TEST_F(PanicChildTest, AHandlerThatFoundNoCrashFileTakesNoLaterFileForItsServers) {
  zeltoconn::testing::ScriptedPeer host;
  const std::string first_step = dir_ + "/handler-starts";
  const Server server =
      StartServer({.zelto_socket = host.path(), .handler_starts_after = first_step, .names_its_file = false});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(CrashFile()); }, 20s));
  fs::remove(CrashFile());
  std::ofstream(first_step) << "go\n";
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  WriteReport("panic: another server's crash\n\nthread main [running]:\n");
  ASSERT_NO_FATAL_FAILURE(Kill(server));
  EXPECT_TRUE(EndedCleanly(server.handler));
  EXPECT_EQ(Events(), "") << "filed another server's report";
  EXPECT_FALSE(host.Accept(0ms)) << "the handler reached the motion host";
}

// A handler that first runs only after a newer server has put its own crash file at the
// name (it was slow to start, and its server ended meanwhile): that file and its report
// are the newer server's, filed by the newer server's handler alone, and the motion host
// is the newer server's too. The late handler stops and switches off nothing, and ends.
TEST_F(PanicChildTest, AHandlerThatFirstRunsAfterANewerServerTakesNothingOfIt) {
  zeltoconn::testing::ScriptedPeer host;  // the motion host as the late handler knows it
  const std::string first_step = dir_ + "/late-handler-starts";
  const Server late = StartServer({.zelto_socket = host.path(), .handler_starts_after = first_step});
  ASSERT_NO_FATAL_FAILURE(Kill(late));
  const Server newer = StartServer({.zelto_socket = dir_ + "/no-motion-host.sock"});
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  WriteReport("panic: the newer server's crash\n\nthread main [running]:\n");
  ASSERT_NO_FATAL_FAILURE(Kill(newer));
  const std::string filed_once = HandledBy(newer.handler) + std::to_string(PackEventCode(3, 1, 0, 0)) + "\n";
  ASSERT_TRUE(WaitFor([&] { return Events() == filed_once; }, 20s)) << Events();

  std::ofstream(first_step) << "go\n";
  EXPECT_TRUE(EndedCleanly(late.handler)) << "the late handler is still there";
  EXPECT_EQ(Events(), filed_once);
  EXPECT_FALSE(host.Accept(0ms)) << "the late handler reached the motion host";
  std::string body;
  EXPECT_EQ(PanicState(&body), 200) << "the newer server's handler no longer offers its crash";
  EXPECT_NE(body.find("the newer server's crash"), std::string::npos) << body;
}

// A server killed without a report leaves whatever it heated to nobody: its handler
// switches every heater and fan off through the motion host at the server's socket
// before it leaves.
TEST_F(PanicChildTest, TheHandlerOfAKilledServerSwitchesTheHeatersOffFirst) {
  zeltoconn::testing::ScriptedPeer host;
  const Server server = StartServer({.zelto_socket = host.path()});
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  ASSERT_NO_FATAL_FAILURE(Kill(server));
  ASSERT_NO_FATAL_FAILURE(AnswerTheSwitchOff(host));
  EXPECT_TRUE(EndedCleanly(server.handler));
}

// A server stopped in its first moments is gone before its handler's first step, and the
// handler's parent is then whoever adopted it (here the test process): the handler
// still knows it as gone, switches off and ends, and does not wait for the port, which
// the earlier server's handler keeps for as long as that server runs.
TEST_F(PanicChildTest, AHandlerWhoseServerIsGoneBeforeItsFirstStepSwitchesOffAndEnds) {
  StartServer();
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
  zeltoconn::testing::ScriptedPeer host;
  const Server gone = StartServer({.zelto_socket = host.path(), .gone_before_handler = true, .listen_wait = 1h});
  ASSERT_EQ(::waitpid(gone.pid, nullptr, 0), gone.pid);
  ASSERT_NO_FATAL_FAILURE(AnswerTheSwitchOff(host));
  EXPECT_TRUE(EndedCleanly(gone.handler));
  EXPECT_EQ(PanicState(), 204) << "the earlier server's handler no longer serves";
}

// A server that crashed before its handler's first step: the handler takes the report at
// once and stops the motion host at the server's socket before it serves the crash.
TEST_F(PanicChildTest, AHandlerWhoseServerCrashedBeforeItsFirstStepStopsTheMotionHost) {
  zeltoconn::testing::ScriptedPeer host;
  const Server gone = StartServer({.zelto_socket = host.path(),
                                   .gone_before_handler = true,
                                   .report_before_gone = "panic: open the storage database\n"});
  ASSERT_EQ(::waitpid(gone.pid, nullptr, 0), gone.pid);
  ASSERT_TRUE(host.Accept(20s)) << "the handler did not stop the motion host";
  EXPECT_EQ(host.ReadFrame(), R"({"id":0,"method":"emergency_stop"})");
  host.WriteFrame(R"({"id":0,"result":{}})");
  host.Drop();
  ASSERT_TRUE(WaitFor([&] { return PanicState() == 200; }, 20s));
  EXPECT_NE(Events().find(HandledBy(gone.handler)), std::string::npos) << Events();
}

// SIGTERM and SIGINT end a handler once nothing is left for it to switch off: not while
// its server runs (a stop of the whole group reaches both, and the handler must switch
// off after the server), but after a handled crash, whose emergency stop is done, even
// before the next server starts.
TEST_F(PanicChildTest, AStopSignalEndsTheHandlerOnceNothingIsLeftToSwitchOff) {
  enum class When { kServerRunsWithoutReport, kAfterTheReport, kBeforeTheReport };
  const struct {
    const char* what;
    When when;
    int signal;
  } cases[] = {
      {"a stop of the server and its handler", When::kServerRunsWithoutReport, SIGTERM},
      {"a stop after a handled crash", When::kAfterTheReport, SIGTERM},
      {"an interrupt after a handled crash", When::kAfterTheReport, SIGINT},
      {"an interrupt, then a crash", When::kBeforeTheReport, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zeltoconn::testing::ScriptedPeer host;
    const Server server = StartServer(
        {.zelto_socket = c.when == When::kServerRunsWithoutReport ? host.path() : dir_ + "/no-motion-host.sock"});
    ASSERT_TRUE(WaitFor([&] { return PanicState() == 204; }, 20s));
    switch (c.when) {
      case When::kServerRunsWithoutReport:
        ASSERT_EQ(::kill(server.handler, c.signal), 0);
        ASSERT_NO_FATAL_FAILURE(Kill(server));
        ASSERT_NO_FATAL_FAILURE(AnswerTheSwitchOff(host));
        break;
      case When::kAfterTheReport:
        WriteReport("panic: stopped afterwards\n");
        ASSERT_NO_FATAL_FAILURE(Kill(server));
        ASSERT_TRUE(WaitFor([&] { return Events().find(HandledBy(server.handler)) != std::string::npos; }, 20s));
        ASSERT_TRUE(WaitFor([&] { return PanicState() == 200; }, 20s));
        ASSERT_EQ(::kill(server.handler, c.signal), 0);
        break;
      case When::kBeforeTheReport:
        ASSERT_EQ(::kill(server.handler, c.signal), 0);
        WriteReport("panic: stopped before\n");
        ASSERT_NO_FATAL_FAILURE(Kill(server));
        break;
    }
    EXPECT_TRUE(EndedCleanly(server.handler));
    if (c.when != When::kServerRunsWithoutReport) {
      EXPECT_NE(Events().find(HandledBy(server.handler)), std::string::npos) << "the crash was not handled";
    }
  }
}

// The file in which the slow trace's test handler records its crash event's data.
std::string g_event_file;

// A trace slower than the handler's wait for a complete report (a file a second
// unchanged), within the time a trace is given: a loaded board paging its debug
// information in.
std::string TraceSlowerThanTheHandler(std::string_view) {
  std::this_thread::sleep_for(2500ms);
  return " 0# varnod::storage::Open() at storage.cpp:12\n 1# main at main.cpp:3";
}

[[noreturn, gnu::noinline]] void TheStorageIsGone() { common::PanicWith("storage: the card is gone"); }

using PanicChildDeathTest = PanicChildTest;

// A trace that takes longer than the handler's wait (a loaded board paging its debug
// sections in) still reaches the event log with the panic line: the handler copies the
// report whole, and the crash file holds the same text.
TEST_F(PanicChildDeathTest, ASlowTraceReachesTheEventLogWithItsPanicLine) {
  g_event_file = dir_ + "/log.db";
  const std::string handler_pid = dir_ + "/handler.pid";
  const auto crashed = std::chrono::steady_clock::now();
  EXPECT_DEATH(
      {
        const pid_t server = ::getpid();
        auto fd = OpenCrashFile(CrashFile());
        if (!fd) std::_Exit(3);
        const pid_t handler = ::fork();
        if (handler == 0) {
          // As the server starts it: with the standard descriptors only.
          ::close_range(STDERR_FILENO + 1, ~0U, 0);
          EventServices services = EventServices::Defaults();
          services.append_crash_event = [](const std::string& db, std::uint8_t, std::uint32_t,
                                           const std::string& additional) -> common::Status {
            return common::WriteFileAtomic(db, additional);
          };
          RunPanicServerChild(PanicChildOptions{.crash_file = CrashFile(),
                                                .address = "127.0.0.1:" + std::to_string(port_),
                                                .zelto_socket_path = dir_ + "/zelto.sock",
                                                .persistant_path = dir_,
                                                .poll_locale = false,
                                                .server_pid = server},
                              services);
        }
        if (!common::WriteFileAtomic(handler_pid, std::to_string(handler))) std::_Exit(3);
        InstallCrashOutput(*fd);
        SetCrashTraceForTesting(TraceSlowerThanTheHandler);
        common::StartThread("crashing", [] { TheStorageIsGone(); }).join();
      },
      "panic: storage: the card is gone");
  const pid_t handler = std::stoi(common::ReadFileText(handler_pid).value_or("0"));
  ASSERT_GT(handler, 0);
  servers_.push_back({.pid = -1, .handler = handler});  // ended by the tear-down
  std::string event;
  ASSERT_TRUE(WaitFor([&] { return !(event = common::ReadFileText(g_event_file).value_or("")).empty(); }, 20s))
      << "the handler recorded no crash";
  // Not held back longer than a trace may take, and the handler's second.
  EXPECT_LT(std::chrono::steady_clock::now() - crashed, kCrashTraceWithin + 3s);
  const std::string report = common::ReadFileText(CrashFile()).value_or("");
  EXPECT_EQ(report,
            "panic: storage: the card is gone\n\nthread crashing [running]:\n"
            " 0# varnod::storage::Open() at storage.cpp:12\n 1# main at main.cpp:3\n");
  const common::Json data = common::JsonParseOrDiscarded(event);
  EXPECT_EQ(data.value("PanicMessage", ""), report) << "the event log's copy: " << event;
}

}  // namespace
}  // namespace varnod::crashhandler

// The crash handler of the printer program across a server's restart: each "server" is
// a shell that starts the program's handler as its child, with the one argument
// "--panic-handler" (so the handler takes its parent at its start for its server), and
// stays, until it is killed as a crash or the watchdog ends a server. The handler serves the world's fixed port 28700 and reads the world's
// crash file, so the next server's handler serves only when the old one gave way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"

namespace {

using e2e::ReadFile;
using Json = common::Json;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr char kCrashFile[] = "/tmp/dravserver-horrible-crash.log";
constexpr int kPort = 28700;

int PanicState(std::string* body = nullptr) {
  httplib::Client cli("127.0.0.1", kPort);
  cli.set_connection_timeout(1s);
  auto r = cli.Get("/");
  if (!r) return 0;
  if (body != nullptr) *body = r->body;
  return r->status;
}

std::vector<pid_t> Handlers() { return e2e::ProcessesOf(e2e::VarnodPath()); }

class CrashHandlerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }

  // A server: a new empty crash file at the name, as a server's start leaves it, and the
  // handler started as its child.
  pid_t StartServer() {
    std::error_code ignored;
    std::filesystem::remove(kCrashFile, ignored);
    e2e::WriteFile(kCrashFile, "");
    return e2e::Spawn({"/bin/sh", "-c", "\"$0\" --panic-handler & while :; do sleep 1; done", e2e::VarnodPath()});
  }
};

TEST_F(CrashHandlerRestart, TheNextServersHandlerServesAfterAKill) {
  const pid_t first = StartServer();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([] { return PanicState() == 204; }, 60s)) << ReadFile(e2e::kServerLog);
  const std::vector<pid_t> old = Handlers();
  ASSERT_EQ(old.size(), 1u);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_NE(e2e::WaitExit(first, 30), -1);
  const pid_t second = StartServer();
  ASSERT_GT(second, 0);
  // The old handler leaves and the new one serves the port.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<pid_t> now = Handlers();
    return now.size() == 1 && now.front() != old.front() && PanicState() == 204;
  }, 60s)) << ReadFile(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[panic-handler] сервер завершился без аварийного отчёта", 10)) << ReadFile(e2e::kServerLog);

  // The new server crashes: its handler takes the report and offers it.
  e2e::WriteFile(kCrashFile, "panic: e2e restart crash\n\nthread main [running]:\n");
  std::string body;
  ASSERT_TRUE(WaitFor([&] { return PanicState(&body) == 200; }, 60s)) << ReadFile(e2e::kServerLog);
  EXPECT_NE(body.find("e2e restart crash"), std::string::npos) << body;
  auto note = httplib::Client("127.0.0.1", kPort).Get("/notification");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 200);
  EXPECT_EQ(ReadFile(e2e::kServerLog).find("Address already in use"), std::string::npos) << ReadFile(e2e::kServerLog);
}

// After a handled crash the handler only offers the notification until the next server
// starts: its emergency stop is done, nothing is left for it to switch off, and a stop
// (a service manager's, an interrupt) ends it at once.
TEST_F(CrashHandlerRestart, AHandlerOfferingACrashEndsOnAStop) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    e2e::ResetWorld();
    const pid_t server = StartServer();
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitFor([] { return PanicState() == 204; }, 60s)) << ReadFile(e2e::kServerLog);
    // A crash: the run-time writes the report, then the process ends.
    e2e::WriteFile(kCrashFile, "panic: e2e crash before a stop\n\nthread main [running]:\n");
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_NE(e2e::WaitExit(server, 30), -1);
    ASSERT_TRUE(WaitFor([] { return PanicState() == 200; }, 60s)) << ReadFile(e2e::kServerLog);
    const std::vector<pid_t> handlers = Handlers();
    ASSERT_EQ(handlers.size(), 1u);
    ASSERT_EQ(::kill(handlers.front(), signal), 0);
    // The handler is this process's once its server is gone.
    const int status = e2e::WaitExit(handlers.front(), 10);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "\n" << e2e::LogTail(e2e::kServerLog);
    EXPECT_TRUE(e2e::LogShows("[panic-handler] получен сигнал", 10)) << e2e::LogTail(e2e::kServerLog);
  }
}

// The real server, crashed (a fatal signal) and started again 0.3 s later, as a service
// manager restarts it: the crash is filed in the session of the run that crashed, not
// after the new run's own events in its session (as it was before), with the trace of
// the thread the signal hit.
TEST_F(CrashHandlerRestart, ACrashFollowedByARestartIsFiledInTheCrashedRunsSession) {
  constexpr int kLogger = 28711;
  const auto call = [](const std::string& method, const std::string& path, const Json& body = nullptr) {
    const auto [status, reply] = e2e::Call(kLogger, method, path, body);
    return status == 200 ? reply : Json();
  };
  const auto happy = [](int runs) {
    const std::string log = ReadFile(e2e::kServerLog);
    int n = 0;
    for (auto at = log.find("Happy printing!"); at != std::string::npos; at = log.find("Happy printing!", at + 1)) ++n;
    return n >= runs;
  };
  // No board here: the mechanic's start-up is skipped.
  const pid_t crashed = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
  ASSERT_GT(crashed, 0);
  ASSERT_TRUE(WaitFor([&] { return happy(1); }, 90s)) << e2e::LogTail(e2e::kServerLog);
  ASSERT_TRUE(WaitFor([] { return PanicState() == 204; }, 30s));
  ASSERT_EQ(::kill(crashed, SIGSEGV), 0);
  ASSERT_NE(e2e::WaitExit(crashed, 30), -1);
  std::this_thread::sleep_for(300ms);  // the service manager's delay
  const pid_t next = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
  ASSERT_GT(next, 0);
  ASSERT_TRUE(WaitFor([&] { return happy(2); }, 90s)) << e2e::LogTail(e2e::kServerLog);

  // Every session's events, once the crash is filed.
  std::vector<Json> sessions;
  const auto crash_in = [&](const Json& events) {
    for (const auto& e : events) {
      if (e.value("source", 0) == 80) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] {
    sessions.clear();
    const Json list = call("GET", "/get_sessions");
    if (!list.is_object() || !list["sessions"].is_array()) return false;
    bool filed = false;
    for (const auto& session : list["sessions"]) {
      sessions.push_back(call("PUT", "/get_session_events", Json{{"session_id", session["id"]}})["events"]);
      filed = filed || crash_in(sessions.back());
    }
    return filed;
  }, 60s)) << e2e::LogTail(e2e::kServerLog);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(crash_in(sessions[0])) << "the crashed run's session: " << sessions[0].dump();
  EXPECT_FALSE(crash_in(sessions[1])) << "the new run's session: " << sessions[1].dump();
  // Filed with its report: the signal's line and the trace of the thread it hit.
  for (const auto& e : sessions[0]) {
    if (e.value("source", 0) != 80) continue;
    const std::string data = e.value("additional_data", "");
    EXPECT_NE(data.find("fatal error: unexpected signal 11 (segmentation violation)"), std::string::npos) << data;
    EXPECT_NE(data.find("[running]:\\n 0# "), std::string::npos) << data;
  }
  EXPECT_EQ(e2e::WaitExit(next, 0), -1) << "the new server ended";
}

}  // namespace

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/fileutil.h"
#include "common/stacktrace.h"
#include "common/sync.h"
#include "server/core/crashhandler/crash_report.h"
#include "server/core/crashhandler/panic_handler.h"
#include "server/core/modframe/log.h"
#include "server/core/zeltoconn/scripted_peer.h"

namespace varnod::crashhandler {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/crash-handler-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

class LogCapture {
 public:
  explicit LogCapture(fs::path path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    modframe::SetLogFd(fd);
    ::close(fd);
  }
  ~LogCapture() { Stop(); }
  void Stop() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() const { return common::ReadFileText(path_).value_or(""); }

 private:
  fs::path path_;
  int saved_ = -1;
};

const std::string kZeltor17 =
    R"(ZELTOR_ERROR: {"classified_error":17,"arguments":[123456789012345678901234567890],"message":"Heater extruder not heating","state":"shutdown"})";

TEST(CrashReport, Classification) {
  struct Case {
    std::string name;
    std::string report;
    std::uint32_t number;
    std::string summary;  // server crashes: PanicSummary
  } cases[] = {
      {"motion host", "panic: " + kZeltor17 + "\n\ngoroutine 1 [running]:\nmain.x()\n", 2017, ""},
      {"motion host then server", "panic: " + kZeltor17 + " [recovered]\n\tpanic: nil map\n", 1, "nil map"},
      {"fatal error", "fatal error: concurrent map writes\n\ngoroutine 5:\n", 1, "concurrent map writes"},
      {"plain panic", "panic: storage: unable to open\n", 1, "storage: unable to open"},
      {"no panic line", "something odd\n", 1, ""},
      {"large id", R"(panic: ZELTOR_ERROR: {"classified_error":63536,"arguments":null,"message":"m"})", 2000, ""},
      {"largest id", R"(panic: ZELTOR_ERROR: {"classified_error":63535,"arguments":null,"message":"m"})", 65535, ""},
      {"broken motion-host JSON", "panic: ZELTOR_ERROR: {\"classified_error\":", 1, "ZELTOR_ERROR: {\"classified_error\":"},
  };
  for (const auto& c : cases) {
    CrashClass got = ClassifyCrash(c.report);
    EXPECT_EQ(got.level, 3u) << c.name;
    EXPECT_EQ(got.number, c.number) << c.name;
    EXPECT_EQ(got.origin, 0u) << c.name;
    EXPECT_EQ(got.specification, 0u) << c.name;
    if (c.number == 1) {
      EXPECT_EQ(got.additional_data, common::JsonMarshal(common::Json{{"PanicMessage", c.report}, {"PanicSummary", c.summary}}).value())
          << c.name;
    }
  }
  // The motion host's error keeps every digit of its arguments.
  EXPECT_EQ(ClassifyCrash("panic: " + kZeltor17).additional_data, kZeltor17.substr(14));
  EXPECT_EQ(ParseZeltorPanic("plain text").error().Message(), "отчёт об аварии не содержит ошибки модуля механики");

  const std::uint32_t code = PackEventCode(3, 2017, 0, 0);
  EXPECT_EQ(code, (3u << 30) | (2017u << 14));
  CrashClass back = UnpackEventCode(PackEventCode(2, 0xFFFF, 0x3F, 0xFF));
  EXPECT_EQ(std::vector<std::uint32_t>({back.level, back.number, back.origin, back.specification}),
            std::vector<std::uint32_t>({2, 0xFFFF, 0x3F, 0xFF}));
}

// Steps a FakeClock one poll of a waiter at a time: the time moves on only while the
// waiter sleeps, and a step ends when it has looked at the file and gone to sleep again
// (or returned).
template <typename Result>
class Polls {
 public:
  Polls(common::FakeClock& clock, std::function<Result()> wait) : clock_(clock) {
    const long sleeps = clock_.SleepsBegun();
    result_ = std::async(std::launch::async, std::move(wait));
    Settle(sleeps);
  }
  bool Done() const { return result_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
  // Moves the time on one poll at a time, at most `n` polls; whether the waiter returned.
  bool Run(int n) {
    for (int i = 0; i < n && !Done(); ++i) {
      const long sleeps = clock_.SleepsBegun();
      clock_.Advance(std::chrono::milliseconds(200));
      Settle(sleeps);
    }
    return Done();
  }
  Result Get() { return result_.get(); }

 private:
  void Settle(long sleeps) {
    while (!Done() && (clock_.SleepsBegun() <= sleeps || clock_.Sleepers() != 1)) std::this_thread::yield();
  }
  common::FakeClock& clock_;
  std::future<Result> result_;
};

// A report is taken once the crash file has been more than a second unchanged and its
// server has ended: the crash output writes a report's first line at once and its trace
// after it, and ends the process once its reports are written, so a second's quiet
// while the server runs may be a slow trace on its way. A server that runs on after its
// report (stuck) has it taken after kQuietWhileServerRuns. An empty file is never taken.
TEST(CrashReport, TakenOnceQuietAndTheServerHasEnded) {
  TempDir d;
  const std::string path = (d.path / "crash.log").string();
  common::FakeClock clock;
  std::atomic<bool> gone{false};
  Polls<std::optional<std::string>> report(
      clock, [&] { return WaitForCrashReportWhileServerRuns(path, clock, [&] { return gone.load(); }); });
  EXPECT_FALSE(report.Run(10)) << "no file";
  ASSERT_TRUE(common::WriteFileAtomic(path, ""));
  EXPECT_FALSE(report.Run(10)) << "an empty file";
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: a\n\nthread main [running]:\n"));
  EXPECT_FALSE(report.Run(3));
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: a\n\nthread main [running]:\n 0# f() at a.cpp:1\n"));  // its trace
  EXPECT_FALSE(report.Run(10)) << "two seconds' quiet while the server runs";
  gone = true;
  ASSERT_TRUE(report.Run(1)) << "the server has ended";
  EXPECT_EQ(report.Get(), std::optional<std::string>("panic: a\n\nthread main [running]:\n 0# f() at a.cpp:1\n"));

  // Once the server has ended, after more than a second without change.
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: b\n"));
  Polls<std::optional<std::string>> ended(
      clock, [&] { return WaitForCrashReportWhileServerRuns(path, clock, [] { return true; }); });
  EXPECT_FALSE(ended.Run(4));
  ASSERT_TRUE(ended.Run(1));
  EXPECT_EQ(ended.Get(), std::optional<std::string>("panic: b\n"));

  // While it runs on, after kQuietWhileServerRuns (and so the waiter of a server that
  // never ends).
  const int long_quiet = static_cast<int>(std::chrono::milliseconds(kQuietWhileServerRuns).count() / 200);
  Polls<std::string> running(clock, [&] { return WaitForCrashReport(path, clock); });
  EXPECT_FALSE(running.Run(long_quiet - 1));
  ASSERT_TRUE(running.Run(1));
  EXPECT_EQ(running.Get(), "panic: b\n");
}

// The waits of a handler whose server may be gone: without a report it gives up once the
// server is gone; a report the server wrote before it went is taken as always; a
// handled report is kept until the file no longer holds it, or until a stop is asked.
TEST(CrashReport, WaitsThatEndWithTheServer) {
  TempDir d;
  const std::string path = (d.path / "crash.log").string();
  common::FakeClock clock;
  std::atomic<bool> gone{false};
  auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  // Until the waiter has looked at the file and gone to sleep again (or returned).
  auto settle = [&](auto& f, long sleeps) {
    while (!ready(f) && (clock.SleepsBegun() <= sleeps || clock.Sleepers() != 1)) std::this_thread::yield();
  };
  // Starts a waiter and lets it take its first look.
  auto start = [&](auto wait) {
    const long sleeps = clock.SleepsBegun();
    auto f = std::async(std::launch::async, wait);
    settle(f, sleeps);
    return f;
  };
  // Moves the time on one poll at a time, at most `n` polls; whether the waiter returned.
  auto polls = [&](auto& f, int n) {
    for (int i = 0; i < n && !ready(f); ++i) {
      const long sleeps = clock.SleepsBegun();
      clock.Advance(std::chrono::milliseconds(200));
      settle(f, sleeps);
    }
    return ready(f);
  };
  auto while_server_runs = [&] {
    return WaitForCrashReportWhileServerRuns(path, clock, [&] { return gone.load(); });
  };

  ASSERT_TRUE(common::WriteFileAtomic(path, ""));
  auto none = start(while_server_runs);
  EXPECT_FALSE(polls(none, 10)) << "an empty file while the server runs";
  gone = true;
  ASSERT_TRUE(polls(none, 1));
  EXPECT_EQ(none.get(), std::nullopt) << "the server ended without a report";

  // The run-time wrote the report before the server ended.
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: last words"));
  auto report = start(while_server_runs);
  ASSERT_TRUE(polls(report, 10));
  EXPECT_EQ(report.get(), std::optional<std::string>("panic: last words"));

  std::atomic<bool> stop{false};
  auto replaced_wait = [&] { return WaitForReportReplaced(path, "panic: last words", clock, [&] { return stop.load(); }); };
  auto replaced = start(replaced_wait);
  EXPECT_FALSE(polls(replaced, 10)) << "the file still holds the report";
  // The report of a thread that failed at the same moment may come after the report
  // was taken, and is no new server.
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: last words\npanic: a second thread's words\n"));
  EXPECT_FALSE(polls(replaced, 10)) << "another thread's report came after it was taken";
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_FALSE(polls(replaced, 10)) << "no file: no new server yet";
  ASSERT_TRUE(common::WriteFileAtomic(path, ""));
  ASSERT_TRUE(polls(replaced, 1)) << "a new server truncated the file";
  EXPECT_TRUE(replaced.get());

  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: last words"));
  auto stopped = start(replaced_wait);
  EXPECT_FALSE(polls(stopped, 10));
  stop = true;
  ASSERT_TRUE(polls(stopped, 1)) << "a stop was asked";
  EXPECT_FALSE(stopped.get());
}

// A motion host that answers one request on a Unix socket.
class FakeMotionHost {
 public:
  FakeMotionHost(std::string path, std::string reply) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 1);
    thread_ = std::thread([this, reply] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[1024];
      while (received_.find('\x03') == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = reply + '\x03';
      [[maybe_unused]] auto w = ::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  ~FakeMotionHost() {
    thread_.join();
    ::close(fd_);
  }
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

EventServices TestServices(std::vector<std::string>* appended) {
  EventServices s = EventServices::Defaults();
  s.code_text = [](std::uint32_t code) { return "E" + std::to_string(UnpackEventCode(code).number); };
  s.append_crash_event = [appended](const std::string& db, std::uint8_t source, std::uint32_t code,
                                    const std::string& data) -> common::Status {
    appended->push_back(db + " " + std::to_string(source) + " " + std::to_string(code) + " " + data);
    if (appended->size() == 1) return common::Ok();
    return common::Fail(common::kGenericError, "disk full");
  };
  return s;
}

TEST(PanicHandler, ServesTheCrashOnceLoadedAndStopsTheMotionHost) {
  TempDir d;
  LogCapture log(d.path / "log");
  std::vector<std::string> appended;
  const std::string sock = (d.path / "zelto.sock").string();
  PanicHandler handler(sock, TestServices(&appended));
  ASSERT_TRUE(handler.Start("127.0.0.1:0", [] { return false; }));
  httplib::Client cli("127.0.0.1", handler.Port());
  for (const char* path : {"/", "/notification"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_EQ(r->body, "") << path;
  }
  auto none = GetPanicNotification(handler.Port());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(GetCrashText(handler.Port())) << "no crash recorded yet";

  // A motion-host crash first ...
  {
    FakeMotionHost host(sock, R"({"id":0,"error":{"message":"already shut down"}})");
    const CrashClass c = ClassifyCrash("panic: " + kZeltor17);
    handler.LoadFatalEvent(kCrashEventSource, PackEventCode(3, c.number, 0, 0), c.additional_data, BuiltInRussian(),
                           "/p/log.db");
    // The frame of a request on a new motion-host connection: id 0, no parameters.
    EXPECT_EQ(host.Received(), std::string(R"({"id":0,"method":"emergency_stop"})") + '\x03');
  }
  auto state = cli.Get("/");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(common::Json::parse(state->body), "E2017: Ошибка модуля механики\nHeater extruder not heating");
  EXPECT_EQ(GetCrashText(handler.Port()).value_or(""), "E2017: Ошибка модуля механики\nHeater extruder not heating");
  auto note = GetPanicNotification(handler.Port());
  ASSERT_TRUE(note && note->has_value());
  EXPECT_EQ((*note)->Details, "E2017: Ошибка модуля механики\nHeater extruder not heating");
  auto raw = cli.Get("/notification");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body.rfind(R"({"title":)", 0), 0u) << raw->body;

  // ... is replaced by a server crash, which nothing replaces.
  const CrashClass server = ClassifyCrash("panic: boom\n");
  handler.LoadFatalEvent(kCrashEventSource, PackEventCode(3, 1, 0, 0), server.additional_data, BuiltInRussian(), "/p/log.db");
  handler.LoadFatalEvent(kCrashEventSource, PackEventCode(3, 2017, 0, 0), "{}", BuiltInRussian(), "/p/log.db");
  EXPECT_EQ(common::Json::parse(cli.Get("/")->body), "E1: Аварийное завершение сервера\nboom");
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[0], "/p/log.db 80 " + std::to_string(PackEventCode(3, 2017, 0, 0)) + " " + kZeltor17.substr(14));

  log.Stop();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[panic-handler] аварийное выключение модуля механики завершилось ошибкой: "), std::string::npos) << text;
  EXPECT_NE(text.find("[panic-handler] не удалось записать аварийное событие: disk full"), std::string::npos) << text;
  EXPECT_NE(text.find("[panic-handler] нет соединения с модулем механики по адресу " + sock), std::string::npos) << text;
}

// The server names itself on its handler's command line; anything else there is the
// option parser's, and a value that is not a process id is refused rather than read as
// some other process.
TEST(PanicHandler, TheServersPidFromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    bool accepted;
    std::optional<pid_t> server;
  } cases[] = {
      {{"varnod", "--panic-handler", "--server-pid=4321"}, true, 4321},
      {{"varnod", "--server-pid=7", "--panic-handler"}, true, 7},
      {{"varnod", "--panic-handler"}, true, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid="}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=0"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=-12"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=12x"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=99999999999"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(c.args.back());
    const auto server = TakeServerPid(args);
    if (!c.accepted) {
      EXPECT_FALSE(server) << "accepted";
      continue;
    }
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ(*server, c.server);
    EXPECT_EQ(args, (std::vector<std::string>{"varnod", "--panic-handler"}));
  }
}

// The server names its crash file on its handler's command line as the file's device,
// inode and birth time, and the handler's option parser never sees the option; a value that is not
// three numbers is refused rather than read as some other file.
TEST(PanicHandler, TheCrashFileFromTheCommandLine) {
  const struct {
    std::vector<std::string> args;
    bool accepted;
    std::optional<CrashFileId> id;
  } cases[] = {
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=64768:1234567:1767225600123456789"},
       true,
       CrashFileId{64768, 1234567, 1767225600123456789u}},
      {{"varnod", "--crash-file-id=0:0:0", "--panic-handler", "--server-pid=4"}, true, CrashFileId{0, 0, 0}},
      {{"varnod", "--panic-handler", "--server-pid=4"}, true, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id="}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=12:34"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=12:34:"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=:12:34"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=1:-2:3"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=1:2:3:4"}, false, std::nullopt},
      {{"varnod", "--panic-handler", "--server-pid=4", "--crash-file-id=1:2:99999999999999999999999"}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    SCOPED_TRACE(c.args.back());
    const auto id = TakeCrashFileId(args);
    if (!c.accepted) {
      EXPECT_FALSE(id) << "accepted";
      continue;
    }
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--crash-file-id"); }), 0);
    EXPECT_EQ(args.size(), 3u);
  }
  // What the server puts on the command line is what the handler takes from it.
  TempDir d;
  const int fd = ::open((d.path / "crash.log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::optional<CrashFileId> id = CrashFileIdOf(fd);
  ::close(fd);
  ASSERT_TRUE(id);
  std::vector<std::string> args = {"varnod", "--panic-handler", CrashFileIdArgument(*id)};
  const auto taken = TakeCrashFileId(args);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(*taken, id);
}

// A motion host that took the emergency stop and never answers it must not hold the
// handler: it could then neither go on to offer the crash nor end on a stop.
TEST(PanicHandler, AnUnansweredEmergencyStopIsGivenUpInItsTime) {
  using namespace std::chrono_literals;
  TempDir d;
  LogCapture log(d.path / "log");
  zeltoconn::testing::ScriptedPeer host;
  std::vector<std::string> appended;
  PanicHandler handler(host.path(), TestServices(&appended));
  ASSERT_TRUE(handler.Start("127.0.0.1:0", [] { return false; }));
  auto load = std::async(std::launch::async, [&] {
    handler.LoadFatalEvent(kCrashEventSource, PackEventCode(3, 1, 0, 0), "{}", BuiltInRussian(), "/p/log.db");
  });
  ASSERT_TRUE(host.Accept(10s));
  EXPECT_EQ(host.ReadFrame(), R"({"id":0,"method":"emergency_stop"})");
  const bool given_up = load.wait_for(kEmergencyStopWithin + 20s) == std::future_status::ready;
  host.Drop();  // ends a wait that nothing bounds
  load.wait();
  EXPECT_TRUE(given_up) << "still waiting for the motion host's answer";
  log.Stop();
  EXPECT_NE(log.Text().find("[panic-handler] модуль механики не ответил на запрос аварийного выключения за 3 с"),
            std::string::npos)
      << log.Text();
}

// Nor may a motion host whose socket takes no connection (stuck, its backlog full and
// nothing accepted): the dial is given up in the stop's time, as no motion host.
TEST(PanicHandler, AMotionHostThatTakesNoConnectionIsGivenUpInItsTime) {
  using namespace std::chrono_literals;
  TempDir d;
  LogCapture log(d.path / "log");
  zeltoconn::testing::ScriptedPeer host;
  ASSERT_TRUE(host.FillBacklog());
  std::vector<std::string> appended;
  PanicHandler handler(host.path(), TestServices(&appended));
  ASSERT_TRUE(handler.Start("127.0.0.1:0", [] { return false; }));
  auto load = std::async(std::launch::async, [&] {
    handler.LoadFatalEvent(kCrashEventSource, PackEventCode(3, 1, 0, 0), "{}", BuiltInRussian(), "/p/log.db");
  });
  const bool given_up = load.wait_for(kEmergencyStopWithin + 20s) == std::future_status::ready;
  host.StopListening();  // ends a dial that nothing bounds
  load.wait();
  EXPECT_TRUE(given_up) << "still dialling the motion host";
  log.Stop();
  EXPECT_NE(log.Text().find("[panic-handler] нет соединения с модулем механики по адресу " + host.path()),
            std::string::npos)
      << log.Text();
}

TEST(PanicHandler, RemoteRequestsAreRefusedWithoutASettingsStore) {
  std::string own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && own.empty(); i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      if (std::string(buf).rfind("127.", 0) != 0) own = buf;
    }
    ::freeifaddrs(list);
  }
  if (own.empty()) GTEST_SKIP() << "no non-loopback address";
  PanicHandler handler("/nonexistent.sock");
  ASSERT_TRUE(handler.Start(":0"));  // the store of this process was never opened
  httplib::Client cli(own, handler.Port());
  auto r = cli.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST(CrashFile, NeverFollowsALinkAndIsPrivate) {
  TempDir d;
  const std::string crash = (d.path / "crash.log").string();
  const std::string victim = (d.path / "victim").string();
  ASSERT_TRUE(common::WriteFileAtomic(victim, "precious", 0644));

  // A planted link is replaced by our own file; its target is untouched.
  ASSERT_EQ(::symlink(victim.c_str(), crash.c_str()), 0);
  auto fd = OpenCrashFile(crash);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  EXPECT_EQ(common::ReadFileText(victim).value(), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat(crash.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An earlier report is left whole to whoever still reads it (the earlier server's
  // handler), and the name holds a new empty file of a narrow mode.
  ASSERT_TRUE(common::WriteFileAtomic(crash, "old report", 0666));
  ::chmod(crash.c_str(), 0666);
  const int earlier = ::open(crash.c_str(), O_RDONLY);
  ASSERT_GE(earlier, 0);
  fd = OpenCrashFile(crash);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(common::ReadFileText(crash).value(), "");
  EXPECT_EQ(common::ReadFileText("/proc/self/fd/" + std::to_string(earlier)).value_or(""), "old report");
  ::close(earlier);
  ASSERT_EQ(::stat(crash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hard link to another file is replaced by our own file, and nothing is truncated.
  ASSERT_EQ(::unlink(crash.c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), crash.c_str()), 0);
  fd = OpenCrashFile(crash);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "report", 6), 6);
  ::close(*fd);
  EXPECT_EQ(common::ReadFileText(victim).value(), "precious");
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

[[noreturn, gnu::noinline]] void PanicInTheHandler() { common::PanicWith("the handler gave up"); }

// A thread that ends the server through the crash path writes the crash file with its
// frames, after the process logged traces of its own: a crash report needs no more
// than the one symbolizer those made.
TEST(CrashFileDeathTest, APanicOnAThreadWritesThePanicAndItsFrames) {
  TempDir d;
  const std::string crash = (d.path / "crash.log").string();
  EXPECT_DEATH(
      {
        auto fd = OpenCrashFile(crash);
        if (!fd) std::_Exit(3);
        InstallCrashOutput(*fd);
        for (int i = 0; i < 3; ++i) common::StartThread("logged", [] { common::CurrentStackTrace(); }).join();
        common::StartThread("crashing", [] { PanicInTheHandler(); }).join();
      },
      "panic: the handler gave up");
  const std::string text = common::ReadFileText(crash).value_or("");
  EXPECT_TRUE(text.starts_with("panic: the handler gave up\n\nthread crashing [running]:\n 0# ")) << text;
  // On the board too, whose unwinder stops at the C++ library's frames that may not
  // throw: the frames are the panic's own, taken where it was raised.
  EXPECT_NE(text.find("# varnod::crashhandler::(anonymous namespace)::PanicInTheHandler() at "), std::string::npos)
      << text;
}

[[noreturn, gnu::noinline]] void AMotionHostErrorEndsTheServer() { common::PanicWith(kZeltor17); }

[[gnu::noinline]] void ReadACorruptLineTable() { throw std::runtime_error("the line table is corrupt"); }

// Copies `from` to `to` until its end; `to` appears when the copy is complete.
void CopyUntilEnd(int from, const std::string& to, std::chrono::milliseconds first_read_after = {}) {
  std::this_thread::sleep_for(first_read_after);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  (void)common::WriteFileAtomic(to, text);
}

// A standard error whose pipe is full and that nobody reads, as a journal that is stuck.
bool StandardErrorThatTakesNothing() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(pipe_fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(pipe_fds[1], F_SETFL, 0);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);  // the read end stays open, unread
  return true;
}

// What a crash left: the crash file and standard error, and how long the process took
// to end from the moment it began.
struct CrashLeft {
  std::string file;
  std::string standard_error;
  std::chrono::milliseconds took{};
};

enum class StandardError {
  kRead,
  kReadLate,  // by a journal that starts reading half a second late, its pipe full by then
  kStuck,
};

std::string g_crash_file;  // the crash file of the case running, for its threads

// Runs `crash` as the server fails, in a process of its own: the crash output on a
// private crash file, standard error a pipe (a journal's) that a process of its own reads
// to its end, or one that takes nothing. A crash path that never ends is ended after
// 30 s, so that it fails the case instead of holding the test.
//
// A case in the threadsafe style runs in the test program started anew, up to its
// death: the files there are the ones the test's own process made, named in the
// environment.
constexpr char kCaseDirVariable[] = "CRASH_HANDLER_TEST_CASE_DIR";

template <typename Crash>
CrashLeft RunCrash(Crash crash, StandardError standard_error = StandardError::kRead) {
  std::optional<TempDir> own;
  std::string dir;
  if (const char* given = std::getenv(kCaseDirVariable)) {
    dir = given;
  } else {
    dir = own.emplace().path.string();
    ::setenv(kCaseDirVariable, dir.c_str(), 1);
  }
  const std::string file = dir + "/crash.log";
  const std::string copied = dir + "/stderr";
  g_crash_file = file;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_DEATH(
      {
        ::alarm(30);
        if (standard_error == StandardError::kStuck) {
          if (!StandardErrorThatTakesNothing()) std::_Exit(3);
        } else {
          int pipe_fds[2];
          if (::pipe(pipe_fds) != 0) std::_Exit(3);
          if (::fork() == 0) {
            ::close(pipe_fds[1]);
            CopyUntilEnd(pipe_fds[0], copied,
                         standard_error == StandardError::kReadLate ? std::chrono::milliseconds(500)
                                                                    : std::chrono::milliseconds(0));
            std::_Exit(0);
          }
          ::dup2(pipe_fds[1], STDERR_FILENO);
          ::close(pipe_fds[0]);
          ::close(pipe_fds[1]);
        }
        auto fd = OpenCrashFile(file);
        if (!fd) std::_Exit(3);
        InstallCrashOutput(*fd);
        crash();
      },
      "");
  ::unsetenv(kCaseDirVariable);
  CrashLeft left;
  left.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  left.file = common::ReadFileText(file).value_or("");
  if (standard_error != StandardError::kStuck) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(copied) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    left.standard_error = common::ReadFileText(copied).value_or("");
  }
  return left;
}

// What the program wrote to standard error, without what may follow its reports there
// (the sanitizer's or an emulator's word on how the process ended).
std::string ReportsOn(const std::string& standard_error, std::size_t length) { return standard_error.substr(0, length); }

const std::string kMotionHead = "panic: " + kZeltor17 + "\n\nthread crashing [running]:\n";

bool IsARealTrace(const std::string& text) {
  return text.starts_with(" 0# ") && text.ends_with("\n\n") && text.find("unavailable") == std::string::npos;
}

// The panic line and the thread's header are kept whatever becomes of the trace, on the
// crash file and on standard error, and the process ends within seconds: a trace that
// fails (out of memory, when a crash report matters most: in its own code or in the
// debug-information library's, which would end the process there and then; an
// exception out of its code that may not throw; a fatal signal; the C library's abort on
// a damaged heap) or that never ends (a lock nobody releases) loses only itself, not the
// line the crash is filed by. A trace that is made follows them, in the text the handler
// has always read.
TEST(CrashFileDeathTest, ThePanicLineIsWrittenWhateverBecomesOfTheTrace) {
  const struct {
    const char* what;
    CrashTrace trace;  // null: the real one
    common::StackTraceFault fault;
    std::string after_header;  // the rest of the report; empty: a real trace
  } cases[] = {
      {"the trace runs out of memory", [](std::string_view) -> std::string { throw std::bad_alloc(); },
       common::StackTraceFault::kNone, "stack trace unavailable: std::bad_alloc\n"},
      {"the trace ends the thread once more",
       [](std::string_view) noexcept -> std::string {
         ReadACorruptLineTable();
         return "";
       },
       common::StackTraceFault::kNone, "stack trace unavailable: the line table is corrupt\n"},
      {"the trace dies of a fatal signal",
       [](std::string_view) -> std::string {
         ::raise(SIGSEGV);
         return "";
       },
       common::StackTraceFault::kNone, "stack trace unavailable: unexpected signal 11 (segmentation violation)\n"},
      {"the trace is made", [](std::string_view) { return std::string(" 0# f() at a.cpp:1\n 1# g() at a.cpp:2"); },
       common::StackTraceFault::kNone, " 0# f() at a.cpp:1\n 1# g() at a.cpp:2\n"},
      {"the debug-information library runs out of memory", nullptr, common::StackTraceFault::kLibraryOutOfMemory,
       "stack trace unavailable: out of memory reading the debug information\n"},
      {"the C library aborts in the trace", nullptr, common::StackTraceFault::kAbort,
       "stack trace unavailable: unexpected signal 6 (aborted)\n"},
      {"the trace is held for good", nullptr, common::StackTraceFault::kHoldReading,
       "stack trace unavailable: not made within 5 s\n"},
      {"the real trace is made", nullptr, common::StackTraceFault::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CrashLeft left = RunCrash([&] {
      SetCrashTraceForTesting(c.trace);
      common::InjectStackTraceFaultForTesting(c.fault);
      common::StartThread("crashing", [] { AMotionHostErrorEndsTheServer(); }).join();
    });
    if (!left.file.starts_with(kMotionHead)) {
      ADD_FAILURE() << "the crash file: " << left.file;
      continue;
    }
    const std::string after = left.file.substr(kMotionHead.size());
    if (c.after_header.empty()) {
      EXPECT_TRUE(IsARealTrace(after)) << after;
    } else {
      EXPECT_EQ(after, c.after_header);
    }
    EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
    EXPECT_EQ(ClassifyCrash(left.file).number, 2017u) << "filed as the motion host's error";
    EXPECT_LT(left.took, kCrashTraceWithin + std::chrono::seconds(4));
  }
}

// Each kind of crash that is not a deliberate panic names the failing code in its
// report: the project's raised error, a throw inside the C++ library (std::map::at), a
// throw of our own and a write through a null pointer. The board's unwinder stops at
// every function that cannot throw, the C++ library's terminate path and the faulting
// function among them: from the terminate handler or a signal handler it sees none of
// the failing code, so the frames come from the throw and from the stopped instruction.
[[noreturn, gnu::noinline]] void RaiseInTheParser() { common::Raise(common::Error("the parser gave up")); }

[[gnu::noinline]] int MissInTheTable() {
  static const std::map<int, int> table = {{1, 2}};
  return table.at(7);
}

int* volatile g_nowhere = nullptr;
// The sanitizer would end the program at the null store itself, not through the fault.
[[gnu::noinline, gnu::no_sanitize("null")]] void WriteThroughNull() { *g_nowhere = 1; }

TEST(CrashFileDeathTest, EachKindOfCrashNamesTheFailingFunction) {
  const struct {
    const char* what;
    void (*crash)();
    std::string head;
    std::string function;
  } cases[] = {
      {"the project's raised error", [] { RaiseInTheParser(); }, "panic: the parser gave up\n", "RaiseInTheParser()"},
      {"a std::map::at miss", [] { (void)MissInTheTable(); }, "panic: map::at\n", "MissInTheTable()"},
      {"a std::runtime_error", [] { ReadACorruptLineTable(); }, "panic: the line table is corrupt\n",
       "ReadACorruptLineTable()"},
      {"a write through a null pointer", [] { WriteThroughNull(); },
       "fatal error: unexpected signal 11 (segmentation violation)\n", "WriteThroughNull()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CrashLeft left = RunCrash([&] { common::StartThread("crashing", c.crash).join(); });
    const std::string head = c.head + "\nthread crashing [running]:\n";
    if (!left.file.starts_with(head)) {
      ADD_FAILURE() << "the crash file: " << left.file;
      continue;
    }
    EXPECT_TRUE(IsARealTrace(left.file.substr(head.size()))) << left.file;
    EXPECT_NE(left.file.find("# varnod::crashhandler::(anonymous namespace)::" + c.function + " "), std::string::npos)
        << left.file;
    EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
  }
}

// A deep recursion or a large frame leaves a thread little of its stack, and a trace
// needs some 200 KB of it (the debug-information library's line reader alone 150): the
// trace is made on a thread of its own, so the report has it all the same.
std::uintptr_t g_stack_bottom = 0;
constexpr std::size_t kLeft = 24 * 1024;

void PanicDeepInTheStack() { common::PanicWith("deep in the stack"); }
void (*volatile g_panic_deep)() = PanicDeepInTheStack;

[[gnu::noinline]] void PanicWithLittleStackLeft(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (reinterpret_cast<std::uintptr_t>(&frame[0]) - g_stack_bottom > kLeft) {
    PanicWithLittleStackLeft(depth + 1);
  } else {
    g_panic_deep();
  }
  frame[1] = frame[0];  // no tail call
}

void* DeepThread(void*) {
  ::pthread_setname_np(::pthread_self(), "deep");
  pthread_attr_t attr;
  void* bottom = nullptr;
  std::size_t size = 0;
  ::pthread_getattr_np(::pthread_self(), &attr);
  ::pthread_attr_getstack(&attr, &bottom, &size);
  ::pthread_attr_destroy(&attr);
  g_stack_bottom = reinterpret_cast<std::uintptr_t>(bottom);
  PanicWithLittleStackLeft(0);
  return nullptr;
}

TEST(CrashFileDeathTest, APanicWithLittleStackLeftHasItsTrace) {
  const CrashLeft left = RunCrash([] {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t deep;
    if (::pthread_create(&deep, &attr, DeepThread, nullptr) != 0) std::_Exit(3);
    ::pthread_join(deep, nullptr);
  });
  const std::string head = "panic: deep in the stack\n\nthread deep [running]:\n";
  ASSERT_TRUE(left.file.starts_with(head)) << left.file;
  EXPECT_TRUE(IsARealTrace(left.file.substr(head.size()))) << left.file;
#ifndef __arm__
  EXPECT_NE(left.file.find("PanicWithLittleStackLeft(int) at "), std::string::npos) << left.file;
#endif
  EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
}

// Deeper than any thread's stack.
[[gnu::noinline]] void Overflow(long depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth < 1'000'000'000) Overflow(depth + 1);
  frame[1] = frame[0];  // no tail call
}

// A thread whose stack overflows gets the fault on a stack of its own, so the report is
// written; without one the kernel ends the process on the spot, with an empty crash file.
TEST(CrashFileDeathTest, AStackOverflowIsReported) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer gives every thread a signal stack of its own; the program's own are
  // what this checks, as on the board. The case runs in a program started anew, which
  // reads the options at its start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("use_sigaltstack=0").c_str(), 1);
#endif
  const CrashLeft left = RunCrash([] { common::StartThread("recursing", [] { Overflow(0); }).join(); });
#ifdef __SANITIZE_ADDRESS__
  if (options != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
#endif
  // Its trace, from the frame that overflowed (on the board that frame alone: its
  // unwinder stops at a function that cannot throw).
  const std::string head =
      "fatal error: unexpected signal 11 (segmentation violation)\n\nthread recursing [running]:\n"
      " 0# varnod::crashhandler::(anonymous namespace)::Overflow(long) ";
  EXPECT_TRUE(left.file.starts_with(head)) << left.file.substr(0, 2000);
  EXPECT_TRUE(left.file.ends_with("\n\n")) << left.file.substr(0, 2000);
  EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
}

[[gnu::noinline]] void FreeTwice() {
  char* volatile block = static_cast<char*>(std::malloc(32));
  std::free(block);
  std::free(block);
}

// A crash that is itself an abort, before any report began: a plain abort() or the C
// library's heap check (a double free) is filed like the other fatal signals.
TEST(CrashFileDeathTest, AnAbortIsReportedFromTheStart) {
  const CrashLeft left = RunCrash([] { common::StartThread("aborting", [] { std::abort(); }).join(); });
  const std::string head = "fatal error: unexpected signal 6 (aborted)\n\nthread aborting [running]:\n";
  ASSERT_TRUE(left.file.starts_with(head)) << left.file;
  EXPECT_TRUE(IsARealTrace(left.file.substr(head.size()))) << left.file;
  EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
}

TEST(CrashFileDeathTest, ADoubleFreeIsReportedFromTheStart) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer finds the double free first; asked to, it aborts as the C library
  // does. The case runs in a program started anew, which reads the options at its start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string saved = options != nullptr ? options : "";
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("abort_on_error=1").c_str(), 1);
#endif
  const CrashLeft left = RunCrash([] { common::StartThread("freeing", [] { FreeTwice(); }).join(); });
#ifdef __SANITIZE_ADDRESS__
  if (options != nullptr) {
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
#endif
  const std::string head = "fatal error: unexpected signal 6 (aborted)\n\nthread freeing [running]:\n";
  ASSERT_TRUE(left.file.starts_with(head)) << left.file;
  EXPECT_TRUE(IsARealTrace(left.file.substr(head.size()))) << left.file;
#ifndef __arm__
  // The board's unwinder stops in the C library, below the function that freed.
  EXPECT_NE(left.file.find("# varnod::crashhandler::(anonymous namespace)::FreeTwice() at "), std::string::npos) << left.file;
#endif
  // What the heap check wrote comes before the report on standard error.
  EXPECT_NE(left.standard_error.find(left.file), std::string::npos) << left.standard_error;
}

// The real case of a trace that blocks: a logged trace runs out of memory while it holds
// the frame cache, on a thread where nothing catches it, which ends the thread without
// unwinding it, so the cache stays taken. That thread's crash report is made without
// the cache.
TEST(CrashFileDeathTest, ATraceEndedWhileItHeldTheFrameCacheDoesNotHoldTheReport) {
  const CrashLeft left = RunCrash([] {
    common::InjectStackTraceFaultForTesting(common::StackTraceFault::kCacheOutOfMemory);
    common::StartThread("logging", [] { (void)common::CurrentStackTrace(); }).join();
  });
  const std::string head = "panic: std::bad_alloc\n\nthread logging [running]:\n";
  ASSERT_TRUE(left.file.starts_with(head)) << left.file;
  EXPECT_TRUE(IsARealTrace(left.file.substr(head.size()))) << left.file;
  EXPECT_LT(left.took, kCrashTraceWithin) << "the trace waited for the cache";
}

// A trace some times longer than a pipe's buffer (64 KiB), which a pipe takes in many
// pieces: " 0# frame 0 of <thread>", one line per frame.
std::string FramesOf(std::string_view thread) {
  constexpr int kFrames = 10000;
  std::string frames;
  for (int i = 0; i < kFrames; ++i) {
    frames += (i < 10 ? " " : "") + std::to_string(i) + "# frame " + std::to_string(i) + " of " + std::string(thread);
    if (i + 1 < kFrames) frames += '\n';
  }
  return frames;
}

// Holds the trace of each crashing thread until two are in theirs (for 10 s at most),
// so that both reports are made at the same moment; each is its thread's own.
std::atomic<int> g_tracing{0};
std::string TraceOnceTwoThreadsAreCrashing(std::string_view thread) {
  ++g_tracing;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_tracing < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return FramesOf(thread);
}

[[noreturn, gnu::noinline]] void TheStorageIsGone() { common::PanicWith("storage: the card is gone"); }

const std::string kStorageHead = "panic: storage: the card is gone\n\nthread storage [running]:\n";

// Two threads that end the server at the same moment: the crash file and standard
// error (a pipe, as the journal takes it) each hold both reports whole, one after the
// other (either may come first), and the process ends only once both are written. The
// journal starts reading late, so that both reports wait for its pipe at once.
TEST(CrashFileDeathTest, TwoThreadsThatEndTogetherWriteTwoWholeReports) {
  const CrashLeft left = RunCrash(
      [] {
        SetCrashTraceForTesting(TraceOnceTwoThreadsAreCrashing);
        auto motion = common::StartThread("motion", [] { AMotionHostErrorEndsTheServer(); });
        auto storage = common::StartThread("storage", [] { TheStorageIsGone(); });
        motion.join();
        storage.join();
      },
      StandardError::kReadLate);
  const std::string motion = "panic: " + kZeltor17 + "\n\nthread motion [running]:\n" + FramesOf("motion") + "\n";
  const std::string storage = kStorageHead + FramesOf("storage") + "\n";
  const auto whole = [&](const std::string& text) { return text == motion + storage || text == storage + motion; };
  EXPECT_TRUE(whole(left.file)) << left.file.substr(0, 2000);
  EXPECT_TRUE(whole(ReportsOn(left.standard_error, motion.size() + storage.size())))
      << "standard error: " << left.standard_error.substr(0, 2000);
}

// Waits until the crash file holds `text`, for 10 s at most.
bool CrashFileHolds(const std::string& file, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (common::ReadFileText(file).value_or("").find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The trace of the thread "crashing" is held for good, as by a lock nobody releases;
// the others' are a frame of their thread's name.
std::string HoldTheCrashingThreadsTrace(std::string_view thread) {
  while (thread == "crashing") ::pause();
  return " 0# a frame of " + std::string(thread);
}

// The motion host fails and the watchdog ends the server with its error, while another
// thread dies of a fatal signal: the watchdog's panic line stays in the report whatever
// becomes of its trace (held here), so the crash is filed as the motion host's. The
// signal's report has its trace all the same.
TEST(CrashFileDeathTest, AMotionHostPanicWhoseTraceIsHeldIsFiledAsTheMotionHostsWhenAnotherThreadDies) {
  const CrashLeft left = RunCrash([] {
    SetCrashTraceForTesting(HoldTheCrashingThreadsTrace);
    auto watchdog = common::StartThread("crashing", [] { AMotionHostErrorEndsTheServer(); });
    auto other = common::StartThread("other", [] {
      if (!CrashFileHolds(g_crash_file, kMotionHead)) std::_Exit(4);
      ::raise(SIGSEGV);
    });
    watchdog.join();
    other.join();
  });
  const std::string watchdog = kMotionHead + "stack trace unavailable: not made within 5 s\n";
  const std::string fault =
      "fatal error: unexpected signal 11 (segmentation violation)\n\nthread other [running]:\n 0# a frame of other\n";
  EXPECT_EQ(left.file, watchdog + fault);
  EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), fault + watchdog);
  EXPECT_EQ(ClassifyCrash(left.file).number, 2017u);
  EXPECT_LT(left.took, kCrashTraceWithin + std::chrono::seconds(4));
}

// A trace of its thread's own name: at once, or, for the thread "slow", in 2 s (a loaded
// board paging the debug information in), within the time a trace is given.
std::string TraceByName(std::string_view thread) {
  if (thread == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
  return " 0# a frame of " + std::string(thread);
}

[[noreturn, gnu::noinline]] void TheHeaterIsGone() { common::PanicWith("heater: no reading"); }

// An exception thrown on another thread, so that no frames of its throw are the failing
// thread's: the crash path unwinds the failing thread itself, where a held unwinding
// (armed here) holds the report up.
[[noreturn, gnu::noinline]] void RethrowWithTheUnwindingHeld(const std::string& text) {
  std::exception_ptr made;
  std::thread([&] {
    try {
      throw std::runtime_error(text);
    } catch (...) {
      made = std::current_exception();
    }
  }).join();
  common::InjectStackTraceFaultForTesting(common::StackTraceFault::kHoldUnwinding);
  std::rethrow_exception(made);
}

// The thread whose report is written first waits for the reports the others have begun
// before it ends the process: a slower trace of another thread is in the report too.
// Not for ever: a report held up in its thread (its unwinding held here, as by a lock
// nobody releases) is written as it stands after kOtherReportsWithin, which is seconds.
TEST(CrashFileDeathTest, TheReportsOfOtherThreadsAreWaitedForWithinSeconds) {
  static_assert(kOtherReportsWithin >= kCrashTraceWithin, "a trace begun meanwhile is made or given up in it");
  EXPECT_LE(kOtherReportsWithin, std::chrono::seconds(10)) << "the process ends within seconds";
  const std::string storage = kStorageHead + " 0# a frame of storage\n";
  {
    SCOPED_TRACE("a slower trace of another thread");
    const CrashLeft left = RunCrash([] {
      SetCrashTraceForTesting(TraceByName);
      auto slow = common::StartThread("slow", [] { TheHeaterIsGone(); });
      auto storage = common::StartThread("storage", [] {
        if (!CrashFileHolds(g_crash_file, "thread slow [running]:\n")) std::_Exit(4);
        TheStorageIsGone();
      });
      slow.join();
      storage.join();
    });
    const std::string slow = "panic: heater: no reading\n\nthread slow [running]:\n 0# a frame of slow\n";
    EXPECT_EQ(left.file, slow + storage);
    EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), storage + slow);
  }
  {
    SCOPED_TRACE("a report held up in its thread");
    const CrashLeft left = RunCrash([] {
      SetCrashTraceForTesting(TraceByName);
      auto held = common::StartThread("held", [] { RethrowWithTheUnwindingHeld("heater: no reading"); });
      auto storage = common::StartThread("storage", [] {
        if (!CrashFileHolds(g_crash_file, "thread held [running]:\n")) std::_Exit(4);
        TheStorageIsGone();
      });
      held.join();
      storage.join();
    });
    const std::string held =
        "panic: heater: no reading\n\nthread held [running]:\nstack trace unavailable: the process ended before it was made\n";
    EXPECT_EQ(left.file, held + storage);
    EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), storage + held);
    EXPECT_GE(left.took, kOtherReportsWithin);
    EXPECT_LT(left.took, kOtherReportsWithin + std::chrono::seconds(3));
    EXPECT_LT(left.took, std::chrono::seconds(10)) << "seconds, whatever the bound says";
  }
}

// Whatever holds the only failing thread up (its unwinding held here), the process ends
// kCrashEndsWithin after the report began, with the report's head written.
TEST(CrashFileDeathTest, ACrashHeldUpAnywhereEndsTheProcessWithinSeconds) {
  EXPECT_LE(kCrashEndsWithin, std::chrono::seconds(20)) << "the process ends within seconds";
  const CrashLeft left = RunCrash([] {
    common::StartThread("crashing", [] { RethrowWithTheUnwindingHeld(kZeltor17); }).join();
  });
  EXPECT_EQ(left.file, kMotionHead + "stack trace unavailable: the process ended before it was made\n");
  EXPECT_EQ(ReportsOn(left.standard_error, left.file.size()), left.file);
  EXPECT_GE(left.took, kCrashEndsWithin);
  EXPECT_LT(left.took, kCrashEndsWithin + std::chrono::seconds(4));
}

pthread_t g_crashing{};

// A standard error that takes nothing (a full pipe nobody reads, a journal that is
// stuck) holds neither the report, which the crash file has whole, nor the end of the
// process, which is kStandardErrorWithin later. A fatal signal that comes while the
// report is being written there (the report lock held by its own thread) is written at
// once too.
TEST(CrashFileDeathTest, AStandardErrorThatTakesNothingHoldsNoReportUp) {
  const std::string report = kStorageHead + " 0# a frame of storage\n";
  {
    SCOPED_TRACE("a report");
    const CrashLeft left = RunCrash(
        [] {
          SetCrashTraceForTesting(TraceByName);
          common::StartThread("storage", [] { TheStorageIsGone(); }).join();
        },
        StandardError::kStuck);
    EXPECT_EQ(left.file, report);
    EXPECT_LT(left.took, kStandardErrorWithin + std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("a fatal signal while the report is written there");
    TempDir d;
    const std::string waited = (d.path / "waited").string();
    const CrashLeft left = RunCrash(
        [&waited] {
          SetCrashTraceForTesting(TraceByName);
          auto storage = common::StartThread("storage", [] { TheStorageIsGone(); });
          g_crashing = storage.native_handle();
          // The report is in the crash file, and its thread writes it to standard error.
          if (!CrashFileHolds(g_crash_file, " 0# a frame of storage\n")) std::_Exit(4);
          const auto sent = std::chrono::steady_clock::now();
          ::pthread_kill(g_crashing, SIGBUS);
          if (!CrashFileHolds(g_crash_file, "fatal error: ")) std::_Exit(5);
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
          (void)common::WriteFileAtomic(waited, std::to_string(took.count()));
          storage.join();
        },
        StandardError::kStuck);
    EXPECT_EQ(left.file,
              report + "fatal error: unexpected signal 7 (bus error)\n\nthread storage [running]:\n 0# a frame of storage\n");
    const long ms = std::stol(common::ReadFileText(waited).value_or("-1"));
    EXPECT_GE(ms, 0);
    EXPECT_LT(std::chrono::milliseconds(ms), kReportLockWithin / 2) << "it waited for the lock its own thread holds";
    EXPECT_LT(left.took, 2 * kStandardErrorWithin + std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace varnod::crashhandler

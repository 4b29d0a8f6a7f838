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
#include <filesystem>
#include <future>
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

TEST(CrashReport, TakenOnlyAfterASecondWithoutChange) {
  TempDir d;
  const std::string path = (d.path / "crash.log").string();
  common::FakeClock clock;
  auto report = std::async(std::launch::async, [&] { return WaitForCrashReport(path, clock); });
  auto done = [&] { return report.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  // One poll of the waiter per step: the time moves on only while it sleeps, and the
  // step ends when it has looked at the file and gone to sleep again (or returned).
  auto sleeping_again = [&](long sleeps) {
    while (!done() && (clock.SleepsBegun() <= sleeps || clock.Sleepers() != 1)) std::this_thread::yield();
  };
  sleeping_again(0);
  auto step = [&] {
    const long sleeps = clock.SleepsBegun();
    clock.Advance(std::chrono::milliseconds(200));
    sleeping_again(sleeps);
  };

  for (int i = 0; i < 10; ++i) step();  // no file
  ASSERT_TRUE(common::WriteFileAtomic(path, ""));
  for (int i = 0; i < 10; ++i) step();  // an empty file is never taken
  EXPECT_FALSE(done());
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: a"));
  for (int i = 0; i < 3; ++i) step();
  ASSERT_TRUE(common::WriteFileAtomic(path, "panic: a\n\nstack"));  // still growing
  for (int i = 0; i < 5; ++i) step();
  EXPECT_FALSE(done());
  step();
  ASSERT_TRUE(done());
  EXPECT_EQ(report.get(), "panic: a\n\nstack");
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
  PanicHandler handler(TestServices(&appended));
  const std::string sock = (d.path / "zelto.sock").string();
  ASSERT_TRUE(handler.Start(sock, "127.0.0.1:0", [] { return false; }));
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

// A motion host that took the emergency stop and never answers it must not hold the
// handler: it could then neither go on to offer the crash nor end on a stop.
TEST(PanicHandler, AnUnansweredEmergencyStopIsGivenUpInItsTime) {
  using namespace std::chrono_literals;
  TempDir d;
  LogCapture log(d.path / "log");
  zeltoconn::testing::ScriptedPeer host;
  std::vector<std::string> appended;
  PanicHandler handler(TestServices(&appended));
  ASSERT_TRUE(handler.Start(host.path(), "127.0.0.1:0", [] { return false; }));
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
  PanicHandler handler(TestServices(&appended));
  ASSERT_TRUE(handler.Start(host.path(), "127.0.0.1:0", [] { return false; }));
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
  PanicHandler handler;
  ASSERT_TRUE(handler.Start("/nonexistent.sock", ":0"));  // the store of this process was never opened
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

  // An earlier report is truncated, and a wide mode narrowed.
  ASSERT_TRUE(common::WriteFileAtomic(crash, "old report", 0666));
  ::chmod(crash.c_str(), 0666);
  fd = OpenCrashFile(crash);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(common::ReadFileText(crash).value(), "");
  ASSERT_EQ(::stat(crash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hard link to another file is refused, and nothing is truncated.
  ASSERT_EQ(::unlink(crash.c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), crash.c_str()), 0);
  EXPECT_FALSE(OpenCrashFile(crash));
  EXPECT_EQ(common::ReadFileText(victim).value(), "precious");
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
#ifndef __arm__
  // The board's unwinder stops at the first frame of the C++ library that may not
  // throw (its terminate handler), so there the trace ends before the thread's frames.
  EXPECT_NE(text.find("# varnod::crashhandler::(anonymous namespace)::PanicInTheHandler() at "), std::string::npos)
      << text;
#endif
}

[[noreturn, gnu::noinline]] void AMotionHostErrorEndsTheServer() { common::PanicWith(kZeltor17); }

[[gnu::noinline]] void ReadACorruptLineTable() { throw std::runtime_error("the line table is corrupt"); }

// The panic line and the thread's header are kept whatever becomes of the trace: a
// trace that fails (out of memory, when a crash report matters most; an exception out
// of its code that may not throw, which ends the thread once more; a fatal signal)
// loses only itself, not the line the crash is filed by; a trace that is made follows
// them, in the text the handler has always read.
TEST(CrashFileDeathTest, ThePanicLineIsWrittenWhateverBecomesOfTheTrace) {
  const struct {
    const char* what;
    CrashTrace trace;
    std::string after_header;  // the rest of the crash file
  } cases[] = {
      {"the trace runs out of memory", [](int) -> std::string { throw std::bad_alloc(); },
       "stack trace unavailable: std::bad_alloc\n"},
      {"the trace ends the thread once more",
       [](int) noexcept -> std::string {
         ReadACorruptLineTable();
         return "";
       },
       "stack trace unavailable: the line table is corrupt\n"},
      {"the trace dies of a fatal signal",
       [](int) -> std::string {
         ::raise(SIGSEGV);
         return "";
       },
       "stack trace unavailable: unexpected signal 11 (segmentation violation)\n"},
      {"the trace is made", [](int) { return std::string(" 0# f() at a.cpp:1\n 1# g() at a.cpp:2"); },
       " 0# f() at a.cpp:1\n 1# g() at a.cpp:2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const std::string crash = (d.path / "crash.log").string();
    EXPECT_DEATH(
        {
          auto fd = OpenCrashFile(crash);
          if (!fd) std::_Exit(3);
          InstallCrashOutput(*fd);
          SetCrashTraceForTesting(c.trace);
          common::StartThread("crashing", [] { AMotionHostErrorEndsTheServer(); }).join();
        },
        "panic: ZELTOR_ERROR: .*\n\nthread crashing \\[running\\]:\n");
    const std::string text = common::ReadFileText(crash).value_or("");
    EXPECT_EQ(text, "panic: " + kZeltor17 + "\n\nthread crashing [running]:\n" + c.after_header);
    EXPECT_EQ(ClassifyCrash(text).number, 2017u) << "filed as the motion host's error";
  }
}

// A trace longer than a pipe's buffer (64 KiB), which a pipe takes in more than one
// piece: " 0# frame 0 of <thread>", one line per frame.
std::string FramesOf(std::string_view thread) {
  std::string frames;
  for (int i = 0; i < 3000; ++i) {
    frames += (i < 10 ? " " : "") + std::to_string(i) + "# frame " + std::to_string(i) + " of " + std::string(thread);
    if (i + 1 < 3000) frames += '\n';
  }
  return frames;
}

// Holds the trace of each crashing thread until two are in theirs (for 10 s at most),
// so that both reports are made at the same moment; each is its thread's own.
std::atomic<int> g_tracing{0};
std::string TraceOnceTwoThreadsAreCrashing(int) {
  ++g_tracing;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_tracing < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  char name[32] = "?";
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return FramesOf(name);
}

[[noreturn, gnu::noinline]] void TheStorageIsGone() { common::PanicWith("storage: the card is gone"); }

// Copies `from` to `to` and to standard error until its end; `to` appears when the copy
// is complete.
void CopyUntilEnd(int from, const std::string& to) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, buf, static_cast<std::size_t>(n));
  }
  (void)common::WriteFileAtomic(to, text);
}

// Two threads that end the server at the same moment: the crash file and standard
// error (a pipe, as the journal takes it) each hold both reports whole, one after the
// other (either may come first), and the process ends only once both are written.
TEST(CrashFileDeathTest, TwoThreadsThatEndTogetherWriteTwoWholeReports) {
  TempDir d;
  const std::string crash = (d.path / "crash.log").string();
  const std::string standard_error = (d.path / "stderr").string();
  EXPECT_DEATH(
      {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) std::_Exit(3);
        if (::fork() == 0) {
          ::close(pipe_fds[1]);
          CopyUntilEnd(pipe_fds[0], standard_error);
          std::_Exit(0);
        }
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        auto fd = OpenCrashFile(crash);
        if (!fd) std::_Exit(3);
        InstallCrashOutput(*fd);
        SetCrashTraceForTesting(TraceOnceTwoThreadsAreCrashing);
        auto motion = common::StartThread("motion", [] { AMotionHostErrorEndsTheServer(); });
        auto storage = common::StartThread("storage", [] { TheStorageIsGone(); });
        motion.join();
        storage.join();
      },
      "panic: ");
  const std::string motion = "panic: " + kZeltor17 + "\n\nthread motion [running]:\n" + FramesOf("motion") + "\n";
  const std::string storage = "panic: storage: the card is gone\n\nthread storage [running]:\n" + FramesOf("storage") + "\n";
  const auto whole = [&](const std::string& text) { return text == motion + storage || text == storage + motion; };
  const std::string text = common::ReadFileText(crash).value_or("");
  EXPECT_TRUE(whole(text)) << text.substr(0, 2000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(standard_error) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Standard error holds the two reports first; what may follow them is not the
  // program's (an emulator tells of the signal that ended it).
  const std::string copied = common::ReadFileText(standard_error).value_or("");
  EXPECT_TRUE(whole(copied.substr(0, motion.size() + storage.size()))) << "standard error: " << copied.substr(0, 2000);
}

}  // namespace
}  // namespace varnod::crashhandler

#include "server/hooks/startup/zelto_starter/zelto_starter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/core/zeltoconn/scripted_peer.h"

extern char** environ;

namespace varnod::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zeltoconn::testing::ScriptedPeer;

// A fake clock that runs only as far as the test lets it: Allow(d) lets d of clock time
// pass, 10 ms at a time, while someone sleeps on it. The hook's two-second wait for a
// reply therefore cannot run out before the test has read the request. A clock that ran
// on by itself let those two seconds pass in a fifth of a second of real time, and on a
// loaded machine the connection's writer had sometimes not sent the request by then, so
// the attempt dropped its connection with the request unsent.
class TimeWarp {
 public:
  TimeWarp() {
    ticker_ = std::thread([this] {
      while (!stop_) {
        Step();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~TimeWarp() {
    stop_ = true;
    ticker_.join();
  }
  void Allow(common::Clock::Duration d) {
    std::lock_guard lock(mu_);
    allowed_ += d;
  }
  // Waits until all the time allowed has passed; false when it has not within 10 s.
  bool Spent() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (allowed_ == common::Clock::Duration::zero()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  common::Clock::Duration Elapsed() const { return clock.Now() - start_; }

  common::FakeClock clock;

 private:
  void Step() {
    common::Clock::Duration step;
    {
      std::lock_guard lock(mu_);
      if (allowed_ <= common::Clock::Duration::zero() || clock.Sleepers() == 0) return;
      step = std::min<common::Clock::Duration>(10ms, allowed_);
      allowed_ -= step;
    }
    clock.Advance(step);
  }

  common::Clock::TimePoint start_ = clock.Now();
  std::mutex mu_;
  common::Clock::Duration allowed_{0};
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

// Waits until `log` shows `text` more than `times` times.
bool LoggedMoreThan(const modframe::testing::LogCapture& log, const std::string& text, int times) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.Count(text) <= times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using modframe::testing::LogCapture;

// Answers one "info" request with `reply` as the result (or as the whole reply when it
// holds "error"), echoing the request's id. False when no request came.
bool AnswerInfo(ScriptedPeer& peer, const common::Json& reply) {
  auto frame = peer.ReadFrame();
  if (!frame) return false;
  const common::Json request = common::Json::parse(*frame);
  EXPECT_EQ(request.value("method", ""), "info");
  EXPECT_TRUE(request.contains("id"));
  common::Json answer = {{"id", request["id"]}};
  if (reply.contains("error")) {
    answer["error"] = reply["error"];
  } else {
    answer["result"] = reply;
  }
  peer.WriteFrame(answer.dump());
  return true;
}

struct Recorder {
  std::mutex mu;
  std::vector<env::Command> started;
  int kills = 0;
};

class ZeltoStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zstarter-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_ = env::DefaultEnv();
    env_.ZeltoSettings.ZeltoPath = dir_ + "/zelto";
    env_.ZeltoSettings.ZeltoStartPath = dir_ + "/start_mechanic.sh";  // not installed
    env_.ZeltoSettings.ZeltoConfigPath = dir_ + "/.c";
    env_.ZeltoSettings.ZeltoSocketPath = peer_.path();
    env_.ZeltoSettings.ZeltoLogPath = dir_ + "/mechanic.log";
    env_.Printer = hwdata::PrinterFactories().at(14)();
  }
  void TearDown() override { fs::remove_all(dir_); }

  ZeltoStarterOptions Options() {
    ZeltoStarterOptions o;
    o.clock = &warp_.clock;
    o.store = &store_;
    o.start_process = [this](const env::Command& c) {
      std::lock_guard lock(rec_.mu);
      rec_.started.push_back(c);
      return common::Status();
    };
    o.kill_earlier = [this](const env::ZeltoEnv&) {
      std::lock_guard lock(rec_.mu);
      ++rec_.kills;
    };
    return o;
  }

  // The hook starts the motion host on a detached task of its own; a test that ended
  // before that task recorded its start would leave it writing into a finished test.
  bool WaitStarted(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(rec_.mu);
        if (rec_.started.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Runs the hook on a task of its own, so the test can play the motion host.
  std::thread RunHook(ZeltoStarter& hook, std::optional<common::Status>& result) {
    return std::thread([&] { result = hook.OnStart(env_); });
  }

  TimeWarp warp_;
  LogCapture log_;
  ScriptedPeer peer_;
  storage::Storage store_;
  std::string dir_;
  env::Environment env_;
  Recorder rec_;
};

TEST_F(ZeltoStarterTest, ReadyAfterStartupInOneAttempt) {
  peer_.StopListening();  // the socket appears only after 10 s
  ZeltoStarter hook(Options());
  std::optional<common::Status> result;
  std::thread t = RunHook(hook, result);

  // Listening half-way between two dials, so the dial at 10 s is the one that connects.
  warp_.Allow(9500ms);
  ASSERT_TRUE(warp_.Spent());
  peer_.Listen();
  warp_.Allow(500ms);
  ASSERT_TRUE(peer_.Accept());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(AnswerInfo(peer_, {{"state", "startup"}}));
    ASSERT_TRUE(LoggedMoreThan(log_, "[CORE] State: startup\n", i)) << log_.Text();
    warp_.Allow(1s);  // the pause before the next request
  }
  ASSERT_TRUE(AnswerInfo(peer_, {{"state", "ready"}}));
  t.join();

  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Message();
  EXPECT_EQ(log_.Count("[CORE] State: startup\n"), 3) << log_.Text();
  EXPECT_EQ(log_.Count("[CORE] State: ready"), 0);
  // Ten seconds of dialling, then a second's pause after each "startup".
  EXPECT_EQ(warp_.Elapsed(), 13s);

  // Started once, through taskset, with exactly seven arguments after the program.
  EXPECT_TRUE(WaitStarted(1));
  ASSERT_EQ(rec_.started.size(), 1u);
  EXPECT_EQ(rec_.kills, 1);
  const env::Command& cmd = rec_.started[0];
  EXPECT_EQ(cmd.program, "taskset");
  const std::vector<std::string> want = {"0xC",        dir_ + "/zelto", dir_ + "/.c", "-I", "/tmp/printer.serial",
                                         "-l",         dir_ + "/mechanic.log", "-a", peer_.path()};
  EXPECT_EQ(cmd.args, want);

  // The configuration is the generator's text, with permissions of its own.
  auto text = common::ReadFileText(dir_ + "/.c");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[printer]"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ZeltoStarterTest, FailingStatesUseUpElevenAttemptsWithoutRestarting) {
  struct Case {
    const char* name;
    common::Json reply;  // null: never answered
    // The clock time each attempt takes once its request is read.
    common::Clock::Duration per_attempt;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"shutdown", {{"state", "shutdown"}}, 0s, "[CORE] State: shutdown\n"},
      {"error state", {{"state", "error"}}, 0s, "[CORE] State: error\n"},
      // Each error reply pauses a second and ends its attempt.
      {"error reply", {{"error", {{"message", "boom"}}}}, 1s, "boom"},
      // A reply that names no state cannot say the motion host is ready: it counts as
      // an error reply.
      {"no state", {{"status", "odd"}}, 1s, "result:map[status:odd]"},
      // Each silent attempt waits out its two seconds.
      {"no answer", nullptr, 2s, "[CORE] Unable to get response\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.started.clear();
    LogCapture log;
    ZeltoStarter hook(Options());
    std::optional<common::Status> result;
    const auto start = warp_.Elapsed();
    std::atomic<bool> ended{false};
    std::thread t([&] {
      result = hook.OnStart(env_);
      ended = true;
    });
    const auto play = [&] {
      for (int attempt = 0; attempt < 11; ++attempt) {
        ASSERT_TRUE(peer_.Accept()) << "attempt " << attempt;
        if (c.reply.is_null()) {
          ASSERT_TRUE(peer_.ReadFrame().has_value()) << "attempt " << attempt;
          warp_.Allow(c.per_attempt);
          ASSERT_TRUE(LoggedMoreThan(log, c.logged, attempt)) << log.Text();
        } else {
          ASSERT_TRUE(AnswerInfo(peer_, c.reply)) << "attempt " << attempt;
          // The outcome is logged before the pause, so the pause gets the time allowed.
          ASSERT_TRUE(LoggedMoreThan(log, c.logged, attempt)) << log.Text();
          warp_.Allow(c.per_attempt);
        }
        // The attempt has failed before its connection goes; the next one dials afresh.
        if (attempt < 10) peer_.Drop();
      }
    };
    play();
    if (HasFailure()) {
      // The hook still runs: every attempt left fails at once, so it ends and the case
      // fails instead of the program aborting on a running thread.
      warp_.Allow(std::chrono::hours(1));
      while (!ended) {
        peer_.Drop();
        (void)peer_.Accept(10ms);
      }
      t.join();
      return;
    }
    t.join();
    EXPECT_TRUE(warp_.Spent());
    const auto took = warp_.Elapsed() - start;
    peer_.Drop();
    EXPECT_FALSE(peer_.Accept(50ms)) << "a twelfth attempt";

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().Message(), "[CORE] Unable to start because of an reoccuring issue");
    EXPECT_EQ(log.Count(c.logged), 11) << log.Text();
    EXPECT_TRUE(WaitStarted(1));
    EXPECT_EQ(rec_.started.size(), 1u);
    EXPECT_EQ(took, 11 * c.per_attempt);
  }
}

// A board whose firmware never answered cannot make the motion host ready: the hook
// starts it and lets the server go on at once, so that the update can still be used.
TEST_F(ZeltoStarterTest, ABoardWithoutFirmwareStartsTheMotionHostAndWaitsForNothing) {
  env_.Board.FirmwareDown = true;
  peer_.StopListening();
  ZeltoStarter hook(Options());
  std::optional<common::Status> result;
  std::thread t = RunHook(hook, result);
  t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().Message();
  EXPECT_EQ(warp_.Elapsed(), 0s) << "the hook waited";
  EXPECT_TRUE(WaitStarted(1));
  EXPECT_EQ(rec_.started.size(), 1u);
  EXPECT_EQ(log_.Count("the board's firmware did not start"), 1) << log_.Text();
}

TEST_F(ZeltoStarterTest, NoSocketEndsTheServerAfterSixtyTwoDials) {
  peer_.StopListening();
  // Nothing answers, so every pause can pass at once.
  common::FakeClock instant(common::FakeClock::WallTime{}, /*auto_advance=*/true);
  ZeltoStarterOptions o = Options();
  o.clock = &instant;
  ZeltoStarter hook(o);
  const auto start = instant.Now();
  try {
    hook.WaitForZeltoSocketCreation(env_);
    FAIL() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_EQ(p.text(), "Unable to start zelto: socket was not created within 60 seconds");
  }
  const auto took = instant.Now() - start;
  EXPECT_GE(took, 61s);
  EXPECT_LT(took, 62s);
}

TEST_F(ZeltoStarterTest, EmptyProgramSkipsEverything) {
  env_.ZeltoSettings.ZeltoPath.clear();
  ZeltoStarter hook(Options());
  EXPECT_TRUE(hook.OnStart(env_));
  EXPECT_TRUE(rec_.started.empty());
  EXPECT_EQ(rec_.kills, 0);
  EXPECT_FALSE(fs::exists(dir_ + "/.c"));
  EXPECT_EQ(log_.Count("zelto start skipped -skip mechanic"), 1);
}

TEST_F(ZeltoStarterTest, PlantedLinkAtTheConfigurationIsReplacedNotFollowed) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(common::WriteFileAtomic(victim, "precious", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), env_.ZeltoSettings.ZeltoConfigPath.c_str()), 0);
  ZeltoStarter hook(Options());
  std::optional<common::Status> result;
  std::thread t = RunHook(hook, result);
  ASSERT_TRUE(peer_.Accept());
  ASSERT_TRUE(AnswerInfo(peer_, {{"state", "ready"}}));
  t.join();
  EXPECT_TRUE(WaitStarted(1));
  EXPECT_TRUE(*result);
  EXPECT_EQ(*common::ReadFileText(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(env_.ZeltoSettings.ZeltoConfigPath));
}

TEST_F(ZeltoStarterTest, FailedProcessStartIsReportedWithItsError) {
  ZeltoStarterOptions o = Options();
  o.start_process = [](const env::Command&) { return common::Status(common::Fail(kZeltoStarterError, "no taskset")); };
  common::Signal failed;
  std::string text;
  o.on_start_failure = [&](const std::string& t) {
    text = t;
    failed.Fire();
  };
  ZeltoStarter hook(o);
  hook.PanicOnCommandExit({"taskset", {}});
  ASSERT_TRUE(failed.WaitFor(5s));
  EXPECT_EQ(text, "[Core] Crashed with error:no taskset");
}

// ---- ending earlier instances -----------------------------------------------------

pid_t SpawnInGroup(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

bool Exited(pid_t pid, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether a process of group `pgid` still runs (zombies waiting for their parent do not).
bool GroupHasLiveMembers(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z') {
      return true;
    }
  }
  return false;
}

TEST(KillEarlierInstances, EndsExactlyTheMotionHostAndTheStartScript) {
  char tmpl[] = "/tmp/zstarter-kill-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string sleep_bin = fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  fs::copy_file(sleep_bin, dir + "/zelto");
  const std::string script = dir + "/start_mechanic.sh";
  ASSERT_TRUE(common::WriteFileAtomic(script, "#!/bin/sh\n" + sleep_bin + " 30\n", 0755));

  const pid_t host = SpawnInGroup({dir + "/zelto", "30"});
  const pid_t started_script = SpawnInGroup({"/bin/sh", script});
  // Bystanders that merely mention the names.
  const pid_t same_program_elsewhere = SpawnInGroup({sleep_bin, "30"});
  const pid_t mentions = SpawnInGroup({"/bin/sh", "-c", sleep_bin + " 30; echo zelto " + script});
  std::this_thread::sleep_for(200ms);  // let the script start its child

  LogCapture log;
  env::ZeltoEnv settings;
  settings.ZeltoPath = dir + "/zelto";
  settings.ZeltoStartPath = script;
  KillEarlierInstances(settings);

  EXPECT_TRUE(Exited(host, 2s));
  EXPECT_TRUE(Exited(started_script, 2s));
  EXPECT_FALSE(Exited(same_program_elsewhere, 100ms));
  EXPECT_FALSE(Exited(mentions, 100ms));
  // The script's own child went with its group.
  EXPECT_FALSE(GroupHasLiveMembers(started_script));

  for (pid_t p : {same_program_elsewhere, mentions}) {
    ::killpg(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnod::hooks

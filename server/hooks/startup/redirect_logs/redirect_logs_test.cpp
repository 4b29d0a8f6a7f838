/*
 * Checks the naming of kept logs and both outcomes of the hook, off and on, with real files in a
 * temporary directory for each test. The setting and the path of the temporary log are passed to
 * the constructor, so neither the shared store nor the real server log is touched. The last test
 * redirects the process's own log output and has to put stderr back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "server/core/modframe/log.h"
#include "server/hooks/startup/redirect_logs/redirect_logs.h"

namespace varnod::hooks {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/redirect-logs-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Runs on an early return from a failed ASSERT too, so the directory goes away in either case.
  ~TempDir() { fs::remove_all(path); }
};

// The fixed minute 30 must not show in the name, which ends with the hour.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour) {
  return common::FromLocalCivilTime(year, month, day, hour, 30);
}

TEST(RedirectLogs, OldLogNamesCountOnWhenTaken) {
  TempDir d;
  const auto at = LocalTime(2026, 3, 7, 14);
  const std::string dir = d.path.string();
  EXPECT_EQ(oldFileName(dir, at), dir + "/dravserver-2026-03-07_14.log");
  ASSERT_TRUE(common::WriteFileAtomic(dir + "/dravserver-2026-03-07_14.log", "a"));
  EXPECT_EQ(oldFileName(dir, at), dir + "/dravserver-2026-03-07_14.log.1");
  ASSERT_TRUE(common::WriteFileAtomic(dir + "/dravserver-2026-03-07_14.log.1", "b"));
  EXPECT_EQ(oldFileName(dir, at), dir + "/dravserver-2026-03-07_14.log.2");
  // Another hour is another stamp, so counting starts again without a suffix; midnight is padded
  // to "00".
  EXPECT_EQ(oldFileName(dir, LocalTime(2026, 3, 7, 0)), dir + "/dravserver-2026-03-07_00.log");
  EXPECT_EQ(oldFileName(dir, LocalTime(2040, 7, 1, 9)), dir + "/dravserver-2040-07-01_09.log");
}

TEST(RedirectLogs, OffLeavesEverythingAsItIs) {
  // Off takes two forms, a value of false and an error instead of a value, and both must leave the
  // environment and the disk untouched.
  for (auto setting : std::vector<std::function<common::Result<bool>()>>{
           [] { return common::Result<bool>(false); },
           [] { return common::Result<bool>(std::unexpected(common::Error("unable to find key debug_to_persistant"))); }}) {
    TempDir d;
    env::Environment env = env::TestingEnv();
    env.Storage.PersistantPath = d.path.string();
    const env::Environment before = env;
    RedirectLogs hook(setting, (d.path / "server.log").string());
    ASSERT_TRUE(hook.OnStart(env));
    EXPECT_EQ(env.Storage.LogDirPath, before.Storage.LogDirPath);
    EXPECT_EQ(env.ZeltoSettings.ZeltoLogPath, before.ZeltoSettings.ZeltoLogPath);
    EXPECT_FALSE(fs::exists(d.path / "logs"));
  }
}

TEST(RedirectLogs, OnMovesTheLogKeepsTheOldOneAndPointsTheLoggerThere) {
  TempDir d;
  const std::string tmp_log = (d.path / "server.log").string();
  ASSERT_TRUE(common::WriteFileAtomic(tmp_log, "early line\n"));
  fs::create_directories(d.path / "persist" / "logs");
  const std::string old = (d.path / "persist" / "logs" / "dravserver.log").string();
  ASSERT_TRUE(common::WriteFileAtomic(old, "previous start\n"));
  const std::time_t at = std::chrono::system_clock::to_time_t(LocalTime(2026, 1, 2, 14));
  timeval times[2] = {{at, 0}, {at, 0}};
  // The kept log is named after its last change, so setting the time to 14:30 on 2 January 2026
  // makes the expected name predictable.
  ASSERT_EQ(::utimes(old.c_str(), times), 0);

  env::Environment env = env::TestingEnv();
  // The trailing slash checks that paths are normalized; the expected ones below have no doubled
  // slash.
  env.Storage.PersistantPath = (d.path / "persist").string() + "/";
  // Keeps the real stderr to restore after the hook has redirected the log. The result is asserted
  // only after that, so a failure cannot leave the redirection in place.
  int saved = ::dup(STDERR_FILENO);
  RedirectLogs hook([] { return common::Result<bool>(true); }, tmp_log);
  auto st = hook.OnStart(env);
  modframe::LogLine("after the move");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ASSERT_TRUE(st);

  const fs::path logs = d.path / "persist" / "logs";
  EXPECT_EQ(common::ReadFileText((logs / "dravserver-2026-01-02_14.log").string()).value_or(""), "previous start\n");
  auto now = common::ReadFileText((logs / "dravserver.log").string()).value_or("");
  // rfind with position 0 matches only at the start, so the early line must still be the first
  // one, with the new line after it.
  EXPECT_EQ(now.rfind("early line\n", 0), 0u) << now;
  EXPECT_NE(now.find("redirect_logs_test.cpp:"), std::string::npos) << now;
  EXPECT_NE(now.find(": after the move\n"), std::string::npos) << now;
  // Both paths lie in the same temporary directory, so the rename succeeds and leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(tmp_log));
  EXPECT_EQ(env.Storage.LogDirPath, logs.string());
  EXPECT_EQ(env.ZeltoSettings.ZeltoLogPath, (logs / "mechanic.log").string());
  EXPECT_STREQ(std::getenv("DRAV_PRINT_PPROF_DIR"), (logs / "pprof").c_str());
}

}  // namespace
}  // namespace varnod::hooks

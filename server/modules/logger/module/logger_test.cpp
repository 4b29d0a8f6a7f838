#include "server/modules/logger/module/logger.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace varnod::modules::logger {
namespace {

namespace fs = std::filesystem;

struct Event {
  std::int64_t session, ts, source, code;
  std::string additional;
};

class LoggerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logger-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_ = env::TestingEnv();
    env_.Storage.PersistantPath = dir_ + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Db() const { return dir_ + "/log.db"; }

  // Starts a fresh module on a free port, as every boot does.
  std::int64_t Boot() {
    Logger logger;
    logger.Start(0, env_);
    EXPECT_TRUE(logger.session().has_value());
    return logger.session().value_or(-1);
  }

  // Reads the database the way an outside reader would, not through the module.
  std::vector<Event> Events() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT session_id, ts, source, code, additional_data FROM events ORDER BY id", -1,
                                 &st, nullptr),
              SQLITE_OK);
    std::vector<Event> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      out.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                     sqlite3_column_int64(st, 3), reinterpret_cast<const char*>(sqlite3_column_text(st, 4))});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::int64_t Scalar(const char* sql) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  std::string dir_;
  env::Environment env_;
};

TEST_F(LoggerDb, EachStartOpensItsOwnSessionWithAStartupEvent) {
  const std::int64_t first = Boot();
  ASSERT_TRUE(fs::exists(Db()));
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const std::int64_t second = Boot();

  EXPECT_NE(first, second);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sessions"), 2);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, first);
  EXPECT_EQ(events[1].session, second);
  for (const Event& e : events) {
    EXPECT_EQ(e.code, kStartupEventCode);
    EXPECT_EQ(e.source, kServerEventSource);
  }
  EXPECT_EQ(Scalar("SELECT MAX(id) FROM sessions"), second);
}

TEST_F(LoggerDb, CrashEventGoesAfterTheLastEventOfTheLatestSession) {
  Boot();
  const std::int64_t latest = Boot();
  // A last event far in the future, as after a clock that jumped back: the crash must
  // still sort after it.
  const std::int64_t future = Scalar("SELECT MAX(ts) FROM events") + 3'600'000'000'000LL;
  ASSERT_TRUE(AppendCrashEvent(Db(), 7, 42, "{}"));
  {
    sqlite3* db = nullptr;
    sqlite3_open(Db().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE events SET ts = ?1 WHERE id = (SELECT MAX(id) FROM events)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, future);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const std::uint32_t code = PackCode(3, 1001, 2, 5);
  const std::string data = R"({"PanicSummary":"it's '; DROP TABLE events; --"})";
  ASSERT_TRUE(AppendCrashEvent(Db(), 80, code, data));

  const auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  const Event& crash = events.back();
  EXPECT_EQ(crash.session, latest);
  EXPECT_EQ(crash.source, 80);
  EXPECT_EQ(crash.code, static_cast<std::int64_t>(code)) << "the top level bits must survive unsigned";
  EXPECT_EQ(crash.additional, data);
  EXPECT_EQ(crash.ts, future + 1);
  EXPECT_GT(events[2].ts, events[1].ts);
}

TEST_F(LoggerDb, CrashEventFailuresAreReportedNotSwallowed) {
  // A log whose schema exists but which has no session yet.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, start_ts INTEGER NOT NULL);"
                           "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL,"
                           " ts INTEGER NOT NULL, source INTEGER NOT NULL, code INTEGER NOT NULL,"
                           " additional_data TEXT NOT NULL DEFAULT '')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto st = AppendCrashEvent(Db(), 80, 1, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("не удалось прочитать последнюю сессию журнала: ", 0), 0u)
      << st.error().Message();
  EXPECT_TRUE(st.error().Is(kEventLogError));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM events"), 0);

  // A log that was never created is not created by the crash handler either.
  const std::string missing = dir_ + "/absent/log.db";
  EXPECT_FALSE(AppendCrashEvent(missing, 80, 1, ""));
  EXPECT_FALSE(AppendCrashEvent(dir_ + "/never.db", 80, 1, ""));
  EXPECT_FALSE(fs::exists(dir_ + "/never.db"));
}

TEST_F(LoggerDb, StartPanicsWhenTheLogCannotBeOpened) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> break_it;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"persistent directory is missing", [](const std::string& d) { fs::remove_all(d); },
       "failed to create DB file: "},
      {"log.db is not a database",
       [](const std::string& d) { std::ofstream(d + "/log.db") << std::string(4096, 'x'); },
       "failed to open database: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dir_);
    c.break_it(dir_);
    Logger logger;
    try {
      logger.Start(0, env_);
      ADD_FAILURE() << "Start returned";
    } catch (const common::Panic& p) {
      EXPECT_EQ(p.text().rfind(c.prefix, 0), 0u) << p.text();
    }
    fs::remove_all(dir_);
  }
}

}  // namespace
}  // namespace varnod::modules::logger

/*
 * Runs the event log's database layer against real SQLite files in temporary directories. Most
 * tests prepare a file through the module's own functions, then read it back over a separate raw
 * connection, so what is checked is what reached the database and not what a call reported. They
 * cover the fresh schema, the two older layouts, the times given to crash events and to sessions,
 * and which errors count as damage. Order matters within a test: rows and ids left by one step are
 * the starting point of the next.
 */
#include "server/modules/logger/module/eventlog_db.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/format.h"
#include "server/modules/logger/module/logger_test_util.h"

namespace varnod::modules::logger {
namespace {

using testing::RawDb;
using testing::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Opens, upgrades and closes in one go, so that no module connection is left open when a test
// looks at the file. The result is that of the opening or the upgrade; the outcome of Close is
// dropped.
common::Status Init(const std::string& path) {
  auto db = openLoggerDB(path);
  if (!db) return common::Fail(db.error());
  auto st = InitializeDB(**db);
  (void)(*db)->Close();
  return st;
}

TEST(EventLogDb, AFreshFileGetsTheWholeSchemaPrivately) {
  TempDir dir;
  const std::string path = dir / "log.db";
  ASSERT_TRUE(CreateDbFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(Init(path));
  RawDb raw(path);
  EXPECT_EQ(raw.Rows("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name"),
            (Rows{{"idx_logs_code"}, {"idx_logs_source"}, {"idx_logs_timestamp"}, {"idx_sessions_last_log_id"}}));
  EXPECT_EQ(raw.Rows("SELECT name FROM pragma_table_info('sessions')"),
            (Rows{{"id"}, {"last_log_id"}, {"timestamp"}, {"boot_id"}, {"uptime"}}));
  // The table's own rules hold: a code above 32 bits is refused.
  char* msg = nullptr;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // 4294967296 is 2^32, one above the largest 32-bit code. A plain connection sends it, so the
  // refusal has to come from the table's own constraint and not from the module's C++ types.
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO logs(timestamp, source, code, additional_data) VALUES (0, 0, 4294967296, '')",
                         nullptr, nullptr, &msg),
            SQLITE_OK);
  sqlite3_free(msg);
  sqlite3_close(db);

  // Running it again changes nothing.
  const std::string before = raw.One("SELECT group_concat(sql, ';') FROM sqlite_master");
  ASSERT_TRUE(Init(path));
  // Compares the schema text of all objects at once, so a table rebuilt differently or an index
  // added twice by the second run would show.
  EXPECT_EQ(raw.One("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
}

TEST(EventLogDb, OlderLayoutsAreConverted) {
  TempDir dir;
  {
    // Events without codes, and sessions without the boot columns.
    RawDb raw(dir / "legacy.db");
    // The ids 3 and 7 have a gap on purpose: the second session begins after id 3, so renumbering
    // the events would move them to another session. The old index already bears the name of one
    // the new schema creates, which the conversion has to cope with.
    raw.Exec("CREATE TABLE logs (id INTEGER PRIMARY KEY, level INTEGER, source TEXT, message TEXT, description TEXT);"
             "INSERT INTO logs VALUES (3, 2, 'PLBK', 'heater off', ''), (7, 1, 'CORE', 'low disk', 'sda1 90%');"
             "CREATE INDEX idx_logs_timestamp ON logs(id);"
             "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, last_log_id INTEGER NOT NULL,"
             " timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);"
             "INSERT INTO sessions(last_log_id, timestamp) VALUES (0, '2019-06-01 10:00:00'), (3, '2024-01-02 03:04:05');");
  }
  ASSERT_TRUE(Init(dir / "legacy.db"));
  {
    RawDb raw(dir / "legacy.db");
    // The old level becomes the top two bits of the code: 2 << 30 is 2147483648 and 1 << 30 is
    // 1073741824. The source text moves into the data as a prefix, and the description follows in
    // parentheses only where it is not empty.
    EXPECT_EQ(raw.Rows("SELECT id, timestamp, source, code, additional_data FROM logs ORDER BY id"),
              (Rows{{"3", "0", "0", "2147483648", "PLBK: heater off"}, {"7", "0", "0", "1073741824", "CORE: low disk (sda1 90%)"}}));
    // The 2019 start is replaced by the unknown start while the 2024 one is kept. The missing boot
    // columns are filled with an empty boot id and uptime 0.
    EXPECT_EQ(raw.Rows("SELECT timestamp, boot_id, uptime FROM sessions ORDER BY id"),
              (Rows{{"1970-01-01 00:00:00", "", "0"}, {"2024-01-02 03:04:05", "", "0"}}));
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='logs' AND name LIKE 'idx_%'"), "3");
    // The table name used during the conversion must not remain in the finished file.
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name='logs_legacy'"), "0");
  }
  {
    // The layout with 16-bit codes.
    RawDb raw(dir / "u16.db");
    raw.Exec("CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp INTEGER NOT NULL,"
             " source INTEGER NOT NULL, code INTEGER NOT NULL CHECK (code BETWEEN 0 AND 65535),"
             " additional_data TEXT NOT NULL);"
             "INSERT INTO logs VALUES (1, 10, 80, 49152, 'a'), (2, 20, 83, 16383, 'b');");
  }
  ASSERT_TRUE(Init(dir / "u16.db"));
  RawDb raw(dir / "u16.db");
  // 49152 is 0xC000: its two top bits become the two top bits of the 32-bit code, 0xC0000000.
  // 16383 has its 14 low bits set, which spread into fields of 9, 2 and 3 bits: 511 << 14, 3 << 8
  // and 7.
  EXPECT_EQ(raw.Rows("SELECT id, timestamp, source, code, additional_data FROM logs ORDER BY id"),
            (Rows{{"1", "10", "80", std::to_string(0xC0000000u), "a"},
                  {"2", "20", "83", std::to_string((511u << 14) | (3u << 8) | 7u), "b"}}));
  // The rebuilt table must carry the wide limit, or later 32-bit codes would be refused although
  // the old rows converted well.
  EXPECT_EQ(raw.One("SELECT sql LIKE '%4294967295%' FROM sqlite_master WHERE name='logs'"), "1");
}

TEST(EventLogDb, CrashEventsComeAfterTheLastEventOfTheLastSession) {
  TempDir dir;
  const std::string path = dir / "log.db";
  ASSERT_TRUE(CreateDbFile(path));
  ASSERT_TRUE(Init(path));

  // Without a session nothing is written.
  auto none = AppendCrashEventAt(path, 80, 1, "x", "boot-1", 1000);
  ASSERT_FALSE(none);
  // rfind with position 0 tests for a prefix only; the rest of the message is the cause and is not
  // fixed here.
  EXPECT_EQ(none.error().Message().rfind("не удалось прочитать последнюю сессию журнала: ", 0), 0u) << none.error().Message();

  RawDb raw(path);
  // The session starts at boot-time clock 5000 and its last event lies at 900, the two numbers the
  // expected times below are derived from.
  raw.Exec("INSERT INTO sessions(last_log_id, timestamp, boot_id, uptime) VALUES (0, '1970-01-01 00:00:00', 'boot-1', 5000);"
           "INSERT INTO logs(timestamp, source, code, additional_data) VALUES (100, 76, 0, ''), (900, 80, 5, '');");
  struct Case {
    std::string boot;
    std::int64_t uptime;
    const char* want;
  };
  // The cases run in order on one file, each adding an event: 7000 - 5000 gives 2000; 5100 - 5000
  // gives 100, which is before 2000, so 2001; another boot's clock cannot be compared, so 2002.
  const Case cases[] = {
      {"boot-1", 7000, "2000"},  // same boot: boot-time clock minus the session's start
      {"boot-1", 5100, "2001"},  // the clock would place it earlier: just after the last event
      {"boot-2", 1, "2002"},     // after a reboot: just after the last event
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(AppendCrashEventAt(path, 80, 0xC0004000u, R"({"PanicSummary":"x"})", c.boot, c.uptime));
    EXPECT_EQ(raw.One("SELECT timestamp FROM logs ORDER BY id DESC LIMIT 1"), c.want) << c.boot << " " << c.uptime;
  }
  // A session without events after a reboot: 0.
  raw.Exec("INSERT INTO sessions(last_log_id, timestamp, boot_id, uptime) VALUES (5, '1970-01-01 00:00:00', 'boot-3', 0);");
  // Five events exist by now, so a session with last_log_id 5 owns none of them, and the time 2002
  // of the session before must not carry over.
  ASSERT_TRUE(AppendCrashEventAt(path, 80, 1, "", "boot-4", 99));
  EXPECT_EQ(raw.One("SELECT timestamp FROM logs ORDER BY id DESC LIMIT 1"), "0");
  // Two events inserted directly, three from the cases and this last one; the refused first
  // attempt left no row.
  EXPECT_EQ(raw.One("SELECT count(*) FROM logs"), "6");
  // A missing file is not created by the crash handler.
  EXPECT_FALSE(AppendCrashEvent(dir / "missing.db", 80, 1, ""));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(EventLogDb, SessionStartsOfThisBootAreSetFromTheBootTime) {
  TempDir dir;
  const std::string path = dir / "log.db";
  ASSERT_TRUE(CreateDbFile(path));
  ASSERT_TRUE(Init(path));
  auto db = *openLoggerDB(path);
  ASSERT_TRUE(InsertSession(*db, "old", 1'000'000'000));
  ASSERT_TRUE(InsertSession(*db, "now", 2'500'000'000));
  ASSERT_TRUE(InsertSession(*db, "now", 60'000'000'000));
  // Boot at 2024-12-31 23:00:00 UTC.
  ASSERT_TRUE(SetSessionStarts(*db, "now", 1735686000.25));
  RawDb raw(path);
  EXPECT_EQ(raw.Rows("SELECT timestamp FROM sessions ORDER BY id"),
            (Rows{{"1970-01-01 00:00:00"}, {"2024-12-31 23:00:02"}, {"2024-12-31 23:01:00"}}));
}

// Only a file shown unsound is set aside: a full or read-only storage or a busy file say
// nothing about the log, which is kept for the next start.
TEST(EventLogDb, OnlyAnUnsoundFileShowsDamage) {
  TempDir dir;
  const std::string path = dir / "log.db";
  ASSERT_TRUE(CreateDbFile(path));
  ASSERT_TRUE(Init(path));
  auto db = *openLoggerDB(path);
  auto insert = [&](const char* pragma) -> common::Status {
    return db->With([&](Connection& c) -> common::Status {
      RETURN_IF_ERROR(c.Exec(pragma));
      auto st = TRY(c.Prepare("INSERT INTO logs(timestamp, source, code, additional_data) VALUES (0, 1, 0, ?)"));
      st.BindAll(std::string(20000, 'x'));
      return st.Run();
    });
  };
  auto full = insert("PRAGMA max_page_count = 1");
  ASSERT_FALSE(full);
  auto read_only = insert("PRAGMA query_only = 1");
  ASSERT_FALSE(read_only);
  (void)db->Close();

  std::ofstream(dir / "text.db") << "these are not the pages of a database\n";
  auto not_a_database = openLoggerDB(dir / "text.db");
  ASSERT_FALSE(not_a_database);

  const struct {
    const char* name;
    common::Error error;
    bool damage;
  } cases[] = {
      {"full", full.error(), false},
      {"read-only", read_only.error(), false},
      {"busy", SqlError(nullptr, SQLITE_BUSY), false},
      {"a read error", SqlError(nullptr, SQLITE_IOERR_READ), false},
      {"a file that cannot be made", common::Error(kEventLogError, "failed to create DB file: open: No space left"), false},
      {"not a database", not_a_database.error(), true},
      {"malformed", SqlError(nullptr, SQLITE_CORRUPT), true},
      {"a failed page check", common::Error(kLogDamaged, "check pages: Page 2"), true},
      {"a journal past a damaged frame", common::Error(kJournalDamaged, "the journal holds 1 transaction"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShowsDamage(c.error), c.damage) << c.name << ": " << c.error.Message();
    // Callers add context by wrapping, so the verdict must also be found through an outer error of
    // the general kind.
    EXPECT_EQ(ShowsDamage(common::Errorf(kEventLogError, "failed to create logger session: %w", c.error)), c.damage)
        << c.name << ", wrapped";
  }
}

}  // namespace
}  // namespace varnod::modules::logger

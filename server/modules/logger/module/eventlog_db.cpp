/*
 * Keeps the event log's SQLite file: creates it, brings older table layouts up to date, records
 * sessions, appends crash events, prunes old runs and rescues what a damaged file still yields.
 * Events carry no session id; a session owns the ids above its last_log_id up to the next
 * session's, and pruning, salvage and crash appends all rest on that. Event times count from the
 * session's start, so the boot id and uptime stored with a session are what later turn them into
 * dates. Schema changes, crash appends, pruning and salvage copies each run in one transaction.
 */
#include "server/modules/logger/module/eventlog_db.h"

#include <fcntl.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::modules::logger {

namespace {

// AUTOINCREMENT keeps ids from being handed out again after the newest rows are deleted; sessions
// mark their events by id, so a reused id could land under the wrong session. The script is also
// run on tables that are already current, hence IF NOT EXISTS throughout.
constexpr char kCreationScript[] =
    "CREATE TABLE IF NOT EXISTS logs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamp INTEGER NOT NULL,"
    " source INTEGER NOT NULL CHECK (source BETWEEN 0 AND 255),"
    " code INTEGER NOT NULL CHECK (code BETWEEN 0 AND 4294967295),"
    " additional_data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_logs_timestamp ON logs(timestamp DESC);"
    "CREATE INDEX IF NOT EXISTS idx_logs_source ON logs(source);"
    "CREATE INDEX IF NOT EXISTS idx_logs_code ON logs(code);";

// Leaves out boot_id and uptime on purpose of order: InitializeDB adds them right after, so new
// and older files gain them by the same path.
constexpr char kSessionsScript[] =
    "CREATE TABLE IF NOT EXISTS sessions ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " last_log_id INTEGER NOT NULL,"
    " timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_last_log_id ON sessions(last_log_id);";

common::Error Wrap(const char* what, const common::Error& e) { return common::Errorf(kEventLogError, "%s: %w", what, e); }

// Gives an empty string when there is no logs table; InitializeDB searches the text for the old
// limit on code.
common::Result<std::string> StoredCreateStatement(Connection& c) {
  auto st = TRY(c.Prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name='logs'"));
  if (!TRY(st.Step())) return std::string();
  return st.Text(0);
}

// The table is rebuilt by rename, create, copy and drop, with ids kept so that references to them
// stay valid. Rows get time 0 and source 0, and the old source, message and description are joined
// into one text, such as "net: timeout (eth0)". The level moves into the top two bits: level 3
// becomes 3 << 30 = 3221225472. Level 4 would give 4294967296, which the CHECK on code refuses,
// and the migration then fails.
common::Status MigrateLegacy(Connection& c) {
  if (auto st = c.Exec("ALTER TABLE logs RENAME TO logs_legacy"); !st) return common::Fail(Wrap("rename legacy logs table", st.error()));
  if (auto st = c.Exec(kCreationScript); !st) return common::Fail(Wrap("create logs table", st.error()));
  if (auto st = c.Exec(
          "INSERT INTO logs(id, timestamp, source, code, additional_data) "
          "SELECT id, 0, 0, (CAST(level AS INTEGER) << 30), "
          "CAST(source AS TEXT) || ': ' || CAST(message AS TEXT) || "
          "CASE WHEN COALESCE(description, '') <> '' THEN ' (' || CAST(description AS TEXT) || ')' ELSE '' END "
          "FROM logs_legacy ORDER BY id");
      !st) {
    return common::Fail(Wrap("migrate legacy logs", st.error()));
  }
  if (auto st = c.Exec("DROP TABLE logs_legacy"); !st) return common::Fail(Wrap("migrate legacy logs", st.error()));
  // The indexes kept their names on the renamed table; only now can they be made again.
  if (auto st = c.Exec(kCreationScript); !st) return common::Fail(Wrap("recreate logs indexes", st.error()));
  return common::Ok();
}

// Spreads the fields of a 16-bit code to their places in the 32-bit one: bits 14-15 go to 30-31,
// bits 5-13 to 14-22, bits 3-4 to 8-9, and bits 0-2 stay. For example 0xC021 splits into 0xC000,
// 0x20 and 1, which become 0xC0000000, 0x4000 and 1, together 0xC0004001.
common::Status MigrateUint16(Connection& c) {
  if (auto st = c.Exec("ALTER TABLE logs RENAME TO logs_uint16"); !st) return common::Fail(Wrap("rename uint16 logs table", st.error()));
  if (auto st = c.Exec(kCreationScript); !st) return common::Fail(Wrap("create uint32 logs table", st.error()));
  if (auto st = c.Exec(
          "INSERT INTO logs(id, timestamp, source, code, additional_data) "
          "SELECT id, timestamp, source, "
          "((code & 49152) << 16) | ((code & 16352) << 9) | ((code & 24) << 5) | (code & 7), additional_data "
          "FROM logs_uint16 ORDER BY id");
      !st) {
    return common::Fail(Wrap("migrate uint16 log codes", st.error()));
  }
  if (auto st = c.Exec("DROP TABLE logs_uint16"); !st) return common::Fail(Wrap("migrate uint16 log codes", st.error()));
  // As in MigrateLegacy, the first run of the script found the index names still taken by the
  // renamed table, so a second run after the drop is needed to build them.
  if (auto st = c.Exec(kCreationScript); !st) return common::Fail(Wrap("recreate logs indexes", st.error()));
  return common::Ok();
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// Creates the file ahead of SQLite so that it starts with mode 0600. A file that exists is left
// untouched, and an access error other than ENOENT is also passed over, leaving it to the open
// that follows to report. O_NOFOLLOW makes a dangling symbolic link at this path an error instead
// of creating its target.
common::Status CreateDbFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return common::Ok();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Fail(common::Errorf(kEventLogError, "failed to create DB file: open %s: %s", path, ErrnoText()));
  if (::close(fd) != 0) return common::Fail(common::Errorf(kEventLogError, "failed to close DB file: %s", ErrnoText()));
  return common::Ok();
}

common::Result<std::shared_ptr<Database>> openLoggerDB(const std::string& path) { return Database::Open(path); }

// The order matters: the file must exist with its mode before the open, and the schema must be
// current before a caller gets the handle. If the schema step fails the database is closed here,
// since the caller receives only the error.
common::Result<std::shared_ptr<Database>> OpenInitialized(const std::string& path) {
  RETURN_IF_ERROR(CreateDbFile(path));
  auto database = openLoggerDB(path);
  if (!database) return common::Fail(common::Errorf(kEventLogError, "failed to open database: %w", database.error()));
  if (auto st = InitializeDB(**database); !st) {
    (void)(*database)->Close();
    return common::Fail(common::Errorf(kEventLogError, "failed to initialize DB schema: %w", st.error()));
  }
  return *database;
}

// A table that does not exist gives no rows, so an empty set means "no such table". Column 1 of
// each table_info row is the column's name.
common::Result<std::set<std::string>> tableColumns(Connection& c, const std::string& table) {
  // The name cannot be bound in a PRAGMA; it is one of our own table names, quoted.
  std::string quoted = "\"";
  for (char ch : table) {
    // An inner quote is doubled, as SQL wants it: a"b becomes "a""b".
    if (ch == '"') quoted += '"';
    quoted += ch;
  }
  auto st = TRY(c.Prepare("PRAGMA table_info(" + quoted + "\")"));
  std::set<std::string> out;
  while (TRY(st.Step())) out.insert(st.Text(1));
  return out;
}

// Chooses the path by what is in the file. No logs table: create it. A table lacking one of the
// five columns: the legacy layout. All five, but "65535" in the stored CREATE statement: 16-bit
// codes. Otherwise the script changes nothing. The current limit, 4294967295, does not contain
// "65535", so a migrated table is not migrated again.
common::Status InitializeDB(Database& db) {
  return db.With([](Connection& c) -> common::Status {
    Tx tx(c);
    RETURN_IF_ERROR(tx.Begin());
    const auto columns = TRY(tableColumns(c, "logs"));
    auto stored = StoredCreateStatement(c);
    if (!stored) return common::Fail(Wrap("read logs schema", stored.error()));
    bool complete = true;
    for (const char* col : {"id", "timestamp", "source", "code", "additional_data"}) complete = complete && columns.contains(col);
    if (!columns.empty() && !complete) {
      RETURN_IF_ERROR(MigrateLegacy(c));
    } else if (!columns.empty() && stored->find("65535") != std::string::npos) {
      RETURN_IF_ERROR(MigrateUint16(c));
    } else if (auto st = c.Exec(kCreationScript); !st) {
      return common::Fail(Wrap("create logs table", st.error()));
    }
    if (auto st = c.Exec(kSessionsScript); !st) return common::Fail(Wrap("create sessions table", st.error()));
    const auto session_columns = TRY(tableColumns(c, "sessions"));
    // Runs once per file, since the columns exist afterwards. The UPDATE resets start times before
    // 2020 to the epoch; comparing them as text works because the year comes first, then month and
    // day.
    if (!session_columns.contains("boot_id")) {
      if (auto st = c.Exec("ALTER TABLE sessions ADD COLUMN boot_id TEXT NOT NULL DEFAULT '';"
                           "ALTER TABLE sessions ADD COLUMN uptime INTEGER NOT NULL DEFAULT 0;"
                           "UPDATE sessions SET timestamp = '1970-01-01 00:00:00' WHERE timestamp < '2020-01-01';");
          !st) {
        return common::Fail(Wrap("add session boot columns", st.error()));
      }
    }
    return tx.Commit();
  });
}

// The kernel draws a new id at each boot, so equal ids mean two uptimes can be subtracted from
// each other. The file ends in a newline, which is trimmed; an unreadable file gives an empty
// string.
std::string bootID() {
  auto text = common::ReadFileText("/proc/sys/kernel/random/boot_id");
  if (!text) return "";
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return std::string(s);
}

// CLOCK_BOOTTIME goes on counting during suspend, unlike CLOCK_MONOTONIC, and is not moved when
// the wall clock is set. Returns nanoseconds, so 12 s and 5 ns give 12000000005, or 0 if the clock
// cannot be read.
std::int64_t uptime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool isClockSynchronized() {
  struct timex tx {};
  tx.modes = 0;  // read only
  if (::adjtimex(&tx) < 0) return false;
  // maxerror is in microseconds, so the limit is 16 seconds. The kernel lets the value grow while
  // nothing disciplines the clock, and an update from a time service brings it down again.
  return tx.maxerror < 16'000'000;
}

// last_log_id is taken from the log in the same statement: with events up to id 40 the session
// stores 40 and its first event will be 41; an empty log gives 0. The start time is a placeholder
// until SetSessionStarts can work it out from the uptime.
common::Result<std::int64_t> InsertSession(Database& db, const std::string& boot_id, std::int64_t module_uptime) {
  std::int64_t id = 0;
  RETURN_IF_ERROR(db.With([&](Connection& c) -> common::Status {
    auto st = TRY(c.Prepare(
        "INSERT INTO sessions(last_log_id, timestamp, boot_id, uptime) "
        "VALUES ((SELECT COALESCE(MAX(id), 0) FROM logs), ?, ?, ?)"));
    st.BindAll(kUnknownSessionStart, boot_id, module_uptime);
    RETURN_IF_ERROR(st.Run());
    id = c.LastInsertId();
    return common::Ok();
  }));
  return id;
}

// Dates every session of one boot at once, as they share the boot time. With boot_time_s
// 1700000000 and an uptime of 90000000000 ns the sum is 1700000090, stored as "2023-11-14
// 22:14:50" in UTC. Running it again with a better boot time simply overwrites the earlier result.
common::Status SetSessionStarts(Database& db, const std::string& boot_id, double boot_time_s) {
  return db.With([&](Connection& c) -> common::Status {
    auto st = TRY(c.Prepare("UPDATE sessions SET timestamp = datetime(CAST(? + uptime / 1e9 AS INTEGER), 'unixepoch') "
                            "WHERE boot_id = ?"));
    st.BindAll(boot_time_s, boot_id);
    return st.Run();
  });
}

common::Status AppendCrashEvent(const std::string& path, std::uint8_t source, std::uint32_t code,
                                const std::string& additional_data) {
  return AppendCrashEventAt(path, source, code, additional_data, bootID(), uptime());
}

common::Status AppendCrashEventAt(const std::string& path, std::uint8_t source, std::uint32_t code,
                                  const std::string& additional_data, const std::string& boot_id, std::int64_t now_uptime) {
  // Opened without InitializeDB, so the tables, including the sessions' boot_id and uptime
  // columns, must already be there.
  auto db = TRY(openLoggerDB(path));
  auto written = db->With([&](Connection& c) -> common::Status {
    Tx tx(c);
    RETURN_IF_ERROR(tx.Begin());
    struct Last {
      std::int64_t id = 0, uptime = 0, last_log_id = 0;
      std::string boot_id;
    } last;
    // TRY returns from the function around it; wrapping the query in a lambda called on the spot
    // lets its error be caught and given context below.
    auto session = [&]() -> common::Status {
      auto st = TRY(c.Prepare("SELECT id, boot_id, uptime, last_log_id FROM sessions ORDER BY id DESC LIMIT 1"));
      if (!TRY(st.Step())) return common::Fail(kNoRows, "sql: no rows in result set");
      // The values follow the order of the struct's fields, not of the SELECT: id, uptime,
      // last_log_id, then boot_id from column 1.
      last = {st.Int(0), st.Int(2), st.Int(3), st.Text(1)};
      return common::Ok();
    }();
    if (!session) {
      return common::Fail(
          common::Errorf(kEventLogError, "не удалось прочитать последнюю сессию журнала: %w", session.error()));
    }
    // Stays empty when the last session has no events yet, which differs from a latest event at
    // time 0.
    std::optional<std::int64_t> largest;
    auto latest = [&]() -> common::Status {
      auto st = TRY(c.Prepare("SELECT MAX(timestamp) FROM logs WHERE id > ?"));
      st.BindAll(last.last_log_id);
      if (TRY(st.Step()) && !st.IsNull(0)) largest = st.Int(0);
      return common::Ok();
    }();
    if (!latest) {
      return common::Fail(common::Errorf(kEventLogError, "не удалось прочитать время последнего события: %w", latest.error()));
    }
    // Uptimes compare only within one boot; after a reboot the difference would mean nothing, so
    // the time starts from 0. It is then pushed past the session's latest event to keep the crash
    // last. With a session uptime of 100 and now 250 the result is 150, but if an event already
    // stands at 200 it becomes 201. A negative result is raised to 0.
    std::int64_t ts = boot_id == last.boot_id ? now_uptime - last.uptime : 0;
    if (largest && ts <= *largest) ts = *largest + 1;
    if (ts < 0) ts = 0;
    auto insert = [&]() -> common::Status {
      auto st = TRY(c.Prepare("INSERT INTO logs(timestamp, source, code, additional_data) VALUES (?, ?, ?, ?)"));
      st.BindAll(ts, static_cast<std::int64_t>(source), static_cast<std::int64_t>(code), additional_data);
      return st.Run();
    }();
    if (!insert) {
      return common::Fail(
          common::Errorf(kEventLogError, "не удалось записать аварию в сессию %d: %w", last.id, insert.error()));
    }
    return tx.Commit();
  });
  // The database is closed whether or not the write succeeded, and a write error takes precedence
  // over a closing one.
  auto closed = db->Close();
  if (!written) return written;
  return closed;
}

// Drops whole sessions from the oldest on until at most max_events remain. Say sessions 1 to 4
// have last_log_id 0, 100, 250 and 400, the log holds events 1 to 400 and the limit is 200:
// session 1 takes the count to 300, session 2 to 150, so events up to 250 and sessions 1 and 2 go.
// With a limit of 100 the newest two sessions still stay, and the trim below removes 50 more
// events.
common::Result<std::int64_t> PruneOldestSessions(Database& db, std::int64_t max_events) {
  std::int64_t deleted = 0;
  RETURN_IF_ERROR(db.With([&](Connection& c) -> common::Status {
    Tx tx(c);
    RETURN_IF_ERROR(tx.Begin());
    auto total = TRY(c.Prepare("SELECT COUNT(*) FROM logs"));
    std::int64_t remaining = TRY(total.Step()) ? total.Int(0) : 0;
    if (remaining <= max_events) return common::Ok();
    // Each session but the newest two, by its bound: the next session's last_log_id.
    auto st = TRY(c.Prepare(
        "SELECT s.id, (SELECT n.last_log_id FROM sessions n WHERE n.id > s.id ORDER BY n.id LIMIT 1) AS bound "
        "FROM sessions s WHERE s.id < (SELECT id FROM sessions ORDER BY id DESC LIMIT 1 OFFSET 1) ORDER BY s.id"));
    std::optional<std::int64_t> last_session, bound;
    // Counting each deleted range alone keeps the work to the events deleted.
    auto range = TRY(c.Prepare("SELECT COUNT(*) FROM logs WHERE id > ? AND id <= ?"));
    while (remaining > max_events && TRY(st.Step())) {
      range.Reset();
      // The first range starts at the lowest integer so that events older than the first session
      // are counted too, matching the DELETE, which has no lower limit.
      range.BindAll(bound.value_or(std::numeric_limits<std::int64_t>::min()), st.Int(1));
      if (TRY(range.Step())) remaining -= range.Int(0);
      last_session = st.Int(0);
      bound = st.Int(1);
    }
    if (last_session) {
      auto del_logs = TRY(c.Prepare("DELETE FROM logs WHERE id <= ?"));
      del_logs.BindAll(*bound);
      RETURN_IF_ERROR(del_logs.Run());
      deleted += c.Changes();
      auto del_sessions = TRY(c.Prepare("DELETE FROM sessions WHERE id <= ?"));
      del_sessions.BindAll(*last_session);
      RETURN_IF_ERROR(del_sessions.Run());
    }
    // Code values with 3 in the top two bits are passed over, so a log made up largely of those
    // can stay above max_events.
    if (remaining > max_events) {
      // The last run's oldest events but its fatal errors; this start's session holds
      // nothing yet. A session's bounds stay as they are.
      auto trim = TRY(c.Prepare(
          "DELETE FROM logs WHERE id IN (SELECT id FROM logs WHERE (code >> 30) <> 3 AND "
          "id <= (SELECT last_log_id FROM sessions ORDER BY id DESC LIMIT 1) ORDER BY id LIMIT ?)"));
      trim.BindAll(remaining - max_events);
      RETURN_IF_ERROR(trim.Run());
      deleted += c.Changes();
    }
    return tx.Commit();
  }));
  return deleted;
}

common::Status CheckPages(Database& db) {
  return db.With([](Connection& c) -> common::Status {
    // The first few findings say enough; a badly damaged file has thousands.
    auto st = TRY(c.Prepare("PRAGMA quick_check(4)"));
    std::string verdict;
    while (TRY(st.Step())) verdict += (verdict.empty() ? "" : "; ") + st.Text(0);
    // quick_check answers with the single row "ok" when it finds nothing; other text is a list of
    // findings, and no rows at all also counts as damage.
    if (verdict == "ok") return common::Ok();
    return common::Fail(common::Errorf(kLogDamaged, "check pages: %s", verdict.empty() ? "no answer" : verdict));
  });
}

std::string DamagedLogName(const std::string& path, std::chrono::system_clock::time_point now) {
  return common::DamagedName(path, now, {"-wal"});
}

common::Status MoveLog(const std::string& from, const std::string& to) {
  // The journal first: a cut between the renames leaves the main file in place, and the
  // next start deals with it again.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const std::string a = from + suffix, b = to + suffix;
    // A missing file is passed over, because a log closed normally leaves no journal files behind.
    if (::rename(a.c_str(), b.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(common::Errorf(kEventLogError, "rename %s: %s", a, ErrnoText()));
    }
  }
  return common::Ok();
}

// Tells a damaged file from trouble around it, such as a full disk, a lock or missing rights, for
// which the file itself is not to blame. An error that carries no SQLite code does not count as
// damage, while a code outside the list does, SQLITE_CORRUPT and SQLITE_NOTADB among them.
bool ShowsDamage(const common::Error& error) {
  if (error.Is(kLogDamaged) || error.Is(kJournalDamaged)) return true;
  const auto* code = error.As<SqliteCode>();
  if (code == nullptr) return false;
  // The low byte is the primary result code: SQLITE_IOERR_READ is 266, and 266 & 0xff is 10,
  // SQLITE_IOERR.
  switch (code->code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PERM:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
      return false;
    default:
      return true;
  }
}

namespace {

std::uint32_t BigEndian(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The journal's running checksum over `n` bytes (a multiple of 8), in the byte order
// the journal's magic number names.
void Checksum(const unsigned char* p, std::size_t n, bool big_endian, std::uint32_t& s0, std::uint32_t& s1) {
  // s0 and s1 carry over from call to call and wrap at 32 bits, and s1 uses the s0 just updated.
  // From 0 and 0, the words 1 and 2 give s0 = 1 and s1 = 2 + 1 = 3.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0, x1;
    if (big_endian) {
      x0 = BigEndian(p + i);
      x1 = BigEndian(p + i + 4);
    } else {
      std::memcpy(&x0, p + i, 4);
      std::memcpy(&x1, p + i + 4, 4);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

}  // namespace

// Counts committed transactions in the "-wal" file that SQLite would not replay. A missing
// journal, or one too short or malformed to have a usable header, gives 0; a journal that exists
// but cannot be read is an error.
common::Result<std::int64_t> UnreadableJournalTransactions(const std::string& path) {
  auto read = common::ReadFileText(path + "-wal");
  if (!read) {
    if (::access((path + "-wal").c_str(), F_OK) != 0 && errno == ENOENT) return 0;
    return common::Fail(read.error());
  }
  const std::string& text = *read;
  const auto* wal = reinterpret_cast<const unsigned char*>(text.data());
  constexpr std::size_t kHeader = 32, kFrameHeader = 24;
  if (text.size() < kHeader) return 0;
  const std::uint32_t magic = BigEndian(wal);
  if (magic != 0x377f0682 && magic != 0x377f0683) return 0;  // not a journal SQLite would read either
  const bool big_endian = (magic & 1) != 0;
  const std::size_t page = BigEndian(wal + 8);
  // A page size must be a power of two, for which page & (page - 1) is 0: 4096 passes, 5000 does
  // not. The bounds also keep the frame arithmetic below within reason.
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return 0;
  const std::size_t frame = kFrameHeader + page;
  std::uint32_t s0 = 0, s1 = 0;
  Checksum(wal, 24, big_endian, s0, s1);
  // A header that does not check out hides every frame; frames of the journal's round (its
  // salts) that come after the first one that does not check out are the transactions lost.
  bool readable = s0 == BigEndian(wal + 24) && s1 == BigEndian(wal + 28);
  // With a bad header its salts may be wrong as well, so they are taken from the first frame
  // instead, provided the file is long enough to hold one.
  const unsigned char* salts = readable || text.size() < kHeader + frame ? wal + 16 : wal + kHeader + 8;
  std::int64_t lost = 0;
  // An incomplete frame at the end is not looked at. With 4096-byte pages a frame takes 4120
  // bytes, so frames start at 32, 4152 and so on.
  for (std::size_t at = kHeader; at + frame <= text.size(); at += frame) {
    const unsigned char* f = wal + at;
    // The field at offset 4 is nonzero only in the last frame of a transaction, so counting such
    // frames counts transactions.
    const bool commit = BigEndian(f + 4) != 0;
    const bool same_salts = std::memcmp(f + 8, salts, 8) == 0;
    if (readable) {
      // Each checksum continues from the frame before, over the first 8 header bytes and the page,
      // so it is worked out on copies and kept only on a match. Once one frame fails, no later one
      // can be verified: of three single-frame transactions with a bad page in the second, two are
      // counted as lost.
      std::uint32_t t0 = s0, t1 = s1;
      Checksum(f, 8, big_endian, t0, t1);
      Checksum(f + kFrameHeader, page, big_endian, t0, t1);
      if (same_salts && t0 == BigEndian(f + 16) && t1 == BigEndian(f + 20)) {
        s0 = t0;
        s1 = t1;
        continue;
      }
      readable = false;
    }
    // A frame of an earlier round of the journal (other salts) is no loss.
    if (commit && same_salts) ++lost;
  }
  return lost;
}

namespace {

// Rows are held in memory so that the damaged file can be closed before the new one is written.
struct EventRow {
  std::int64_t id, timestamp, source, code;
  std::string data;
};
struct SessionRow {
  std::int64_t id, last_log_id;
  std::string timestamp, boot_id;
  std::int64_t uptime;
};

// Reads rows in id order until the end or the first damaged page, then from the other
// end down to the last row read, so one damaged page costs only the rows on it.
template <typename Row>
std::vector<Row> ReadBothEnds(Connection& c, const std::string& columns, const std::string& table,
                              Row (*read)(Stmt&)) {
  std::vector<Row> rows;
  // Ids start at 1, so if the forward query cannot even be prepared, the backward one still covers
  // the whole table.
  std::int64_t last = 0;
  bool complete = false;
  if (auto st = c.Prepare("SELECT " + columns + " FROM " + table + " ORDER BY id ASC")) {
    for (;;) {
      auto row = st->Step();
      if (!row) break;
      if (!*row) {
        complete = true;
        break;
      }
      rows.push_back(read(*st));
      last = rows.back().id;
    }
  }
  if (complete) return rows;
  // For ids 1 to 100 with 40 to 45 unreadable, the first pass ends at 39 and this one reads 100
  // down to 46. Appending it reversed keeps the rows in ascending id order, and the id > last
  // condition prevents reading a row twice.
  std::vector<Row> tail;
  if (auto st = c.Prepare("SELECT " + columns + " FROM " + table + " WHERE id > ? ORDER BY id DESC")) {
    st->BindAll(last);
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      tail.push_back(read(*st));
    }
  }
  rows.insert(rows.end(), tail.rbegin(), tail.rend());
  return rows;
}

}  // namespace

// Copies what can be read into a database whose schema is already current. Events and sessions are
// read independently, so a failure in one table does not cost the other.
Salvaged SalvageDamagedLog(Database& fresh, const std::string& damaged) {
  std::vector<EventRow> events;
  std::vector<SessionRow> sessions;
  auto old = Database::OpenForReading(damaged);
  if (!old) return {};
  (void)(*old)->With([&](Connection& c) -> common::Status {
    events = ReadBothEnds<EventRow>(c, "id, timestamp, source, code, additional_data", "logs", [](Stmt& st) {
      return EventRow{st.Int(0), st.Int(1), st.Int(2), st.Int(3), st.Text(4)};
    });
    sessions = ReadBothEnds<SessionRow>(c, "id, last_log_id, timestamp, boot_id, uptime", "sessions", [](Stmt& st) {
      return SessionRow{st.Int(0), st.Int(1), st.Text(2), st.Text(3), st.Int(4)};
    });
    return common::Ok();
  });
  (void)(*old)->Close();

  // A session that began after the last kept event would claim the events of the
  // sessions after it.
  const std::int64_t last_event = events.empty() ? 0 : events.back().id;
  Salvaged kept;
  auto copied = fresh.With([&](Connection& c) -> common::Status {
    Tx tx(c);
    RETURN_IF_ERROR(tx.Begin());
    auto ins = TRY(c.Prepare(
        "INSERT OR IGNORE INTO logs(id, timestamp, source, code, additional_data) VALUES (?, ?, ?, ?, ?)"));
    for (const auto& e : events) {
      ins.BindAll(e.id, e.timestamp, e.source, e.code, e.data);
      RETURN_IF_ERROR(ins.Run());
      // OR IGNORE skips a row whose id is taken or which breaks a constraint, and Changes() is
      // then 0, so only rows really inserted are counted.
      if (c.Changes() > 0) ++kept.events;
      ins.Reset();
    }
    auto sins = TRY(c.Prepare(
        "INSERT OR IGNORE INTO sessions(id, last_log_id, timestamp, boot_id, uptime) VALUES (?, ?, ?, ?, ?)"));
    for (const auto& s : sessions) {
      if (s.last_log_id > last_event) continue;
      sins.BindAll(s.id, s.last_log_id, s.timestamp, s.boot_id, s.uptime);
      RETURN_IF_ERROR(sins.Run());
      if (c.Changes() > 0) ++kept.sessions;
      sins.Reset();
    }
    return tx.Commit();
  });
  // The counts gathered so far belong to a transaction that did not commit, so they are dropped.
  if (!copied) return {};
  return kept;
}

// Tries all three files even if one cannot be removed, then reports the failures together, one per
// line. A file already gone counts as removed.
common::Status DeleteDbFiles(const std::string& path) {
  std::vector<common::Error> errors;
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(common::Errorf(kEventLogError, "remove %s: %s", p, ErrnoText()));
    }
  }
  if (errors.empty()) return common::Ok();
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e.Message();
  return common::Fail(kEventLogError, text);
}

}  // namespace varnod::modules::logger

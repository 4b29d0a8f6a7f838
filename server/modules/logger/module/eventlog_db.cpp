#include "server/modules/logger/module/eventlog_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <memory>

#include "common/format.h"

namespace varnod::modules::logger {

namespace {

// Plain tables; timestamps are nanoseconds since the Unix epoch.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  start_ts INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  session_id INTEGER NOT NULL REFERENCES sessions(id),"
    "  ts INTEGER NOT NULL,"
    "  source INTEGER NOT NULL,"
    "  code INTEGER NOT NULL,"
    "  additional_data TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS events_session_ts ON events(session_id, ts);";

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::Error SqlError(sqlite3* db, int rc) {
  return common::Error(kEventLogError, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

common::Status Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return common::Ok();
  common::Error e(kEventLogError, msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return common::Fail(std::move(e));
}

// A prepared statement, finalized when it goes out of scope.
class Stmt {
 public:
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  static common::Result<Stmt> Prepare(sqlite3* db, const char* sql) {
    Stmt s(db);
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &s.stmt_, nullptr); rc != SQLITE_OK) return common::Fail(SqlError(db, rc));
    return s;
  }
  Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

  Stmt& Bind(int i, std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // One step: true with a row, false when done.
  common::Result<bool> Step() {
    if (rc_ != SQLITE_OK) return common::Fail(SqlError(db_, rc_));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return common::Fail(SqlError(db_, rc));
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  explicit Stmt(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  common::Status Begin() {
    RETURN_IF_ERROR(Exec(db_, "BEGIN IMMEDIATE"));
    open_ = true;
    return common::Ok();
  }
  common::Status Commit() {
    RETURN_IF_ERROR(Exec(db_, "COMMIT"));
    open_ = false;
    return common::Ok();
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

common::Status Configure(sqlite3* db) {
  if (int rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK) return common::Fail(SqlError(db, rc));
  // journal_mode answers with a row; sqlite3_exec ignores it.
  RETURN_IF_ERROR(Exec(db, "PRAGMA journal_mode=WAL"));
  RETURN_IF_ERROR(Exec(db, "PRAGMA synchronous=FULL"));
  return common::Ok();
}

common::Result<std::int64_t> InsertEvent(sqlite3* db, std::int64_t session, std::int64_t ts, std::uint8_t source,
                                         std::uint32_t code, const std::string& additional) {
  auto st = TRY(Stmt::Prepare(
      db, "INSERT INTO events(session_id, ts, source, code, additional_data) VALUES (?1, ?2, ?3, ?4, ?5)"));
  st.Bind(1, session).Bind(2, ts).Bind(3, static_cast<std::int64_t>(source)).Bind(4, static_cast<std::int64_t>(code));
  st.Bind(5, additional);
  TRY(st.Step());
  return sqlite3_last_insert_rowid(db);
}

}  // namespace

EventLogDb& EventLogDb::operator=(EventLogDb&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

EventLogDb::~EventLogDb() { sqlite3_close_v2(db_); }

EventLogDb EventLogDb::OpenOrCreate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    throw common::Panic(common::Sprintf("failed to create DB file: %v", common::Error(kEventLogError, std::strerror(errno))));
  }
  if (::close(fd) != 0) {
    throw common::Panic(common::Sprintf("failed to close DB file: %v", common::Error(kEventLogError, std::strerror(errno))));
  }
  EventLogDb out;
  const int rc = sqlite3_open_v2(path.c_str(), &out.db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) throw common::Panic(common::Sprintf("failed to open database: %v", SqlError(out.db_, rc)));
  if (auto st = Configure(out.db_); !st) {
    throw common::Panic(common::Sprintf("failed to open database: %v", st.error()));
  }
  if (auto st = Exec(out.db_, kSchema); !st) {
    throw common::Panic(common::Sprintf("failed to initialize DB schema: %v", st.error()));
  }
  return out;
}

std::int64_t EventLogDb::StartSession() {
  Tx tx(db_);
  const std::int64_t now = NowNanos();
  auto session = [&]() -> common::Result<std::int64_t> {
    RETURN_IF_ERROR(tx.Begin());
    auto st = TRY(Stmt::Prepare(db_, "INSERT INTO sessions(start_ts) VALUES (?1)"));
    st.Bind(1, now);
    TRY(st.Step());
    return sqlite3_last_insert_rowid(db_);
  }();
  if (!session) throw common::Panic(common::Sprintf("failed to create logger session: %v", session.error()));
  auto event = [&]() -> common::Status {
    TRY(InsertEvent(db_, *session, now, kServerEventSource, kStartupEventCode, ""));
    return tx.Commit();
  }();
  if (!event) throw common::Panic(common::Sprintf("failed to create logger startup event: %v", event.error()));
  return *session;
}

common::Status AppendCrashEvent(const std::string& db_path, std::uint8_t source, std::uint32_t code,
                                const std::string& additional_data) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Closed on every path, also when the open itself failed.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось открыть журнал событий %s: %w", db_path, SqlError(raw, rc)));
  }
  if (auto st = Configure(raw); !st) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось открыть журнал событий %s: %w", db_path, st.error()));
  }
  Tx tx(raw);
  if (auto st = tx.Begin(); !st) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось начать запись аварии: %w", st.error()));
  }

  auto latest = [&]() -> common::Result<std::int64_t> {
    auto st = TRY(Stmt::Prepare(raw, "SELECT id, start_ts FROM sessions ORDER BY id DESC LIMIT 1"));
    if (!TRY(st.Step())) return common::Fail(kEventLogError, "в журнале нет ни одной сессии");
    return st.Int(0);
  }();
  if (!latest) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось прочитать последнюю сессию журнала: %w", latest.error()));
  }
  const std::int64_t session = *latest;

  auto last = [&]() -> common::Result<std::int64_t> {
    auto st = TRY(Stmt::Prepare(
        raw, "SELECT MAX(ts) FROM (SELECT ts FROM events WHERE session_id = ?1 UNION ALL "
             "SELECT start_ts FROM sessions WHERE id = ?1)"));
    st.Bind(1, session);
    if (!TRY(st.Step()) || st.IsNull(0)) return common::Fail(kEventLogError, "нет времени сессии");
    return st.Int(0);
  }();
  if (!last) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось прочитать время последнего события: %w", last.error()));
  }
  // The clock may stand behind the log (no real-time clock, a time correction): the
  // crash still has to come after everything the session recorded.
  const std::int64_t ts = std::max(NowNanos(), *last + 1);

  auto written = [&]() -> common::Status {
    TRY(InsertEvent(raw, session, ts, source, code, additional_data));
    return tx.Commit();
  }();
  if (!written) {
    return common::Fail(common::Errorf(kEventLogError, "не удалось записать аварию в сессию %d: %w", session, written.error()));
  }
  return common::Ok();
}

}  // namespace varnod::modules::logger

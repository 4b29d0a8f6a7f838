/*
 * Wraps the SQLite C API so that failures come back as errors carrying a result code. Database
 * owns the handle and lends it to a work function under its mutex; through that Connection the
 * work prepares statements, binds, steps and reads columns, with Tx around writes that belong
 * together. Statements and transactions must end before the work returns, since the handle may be
 * closed afterwards.
 */
#include "server/modules/logger/module/sqlite_db.h"

#include <sqlite3.h>

namespace varnod::modules::logger {

namespace {

// `text` with the call's result code: the connection's extended code when it is of the
// call's own primary code (a later call may have replaced it), else the call's.
common::Error CodedError(sqlite3* db, int rc, const char* text) {
  // With rc 5 (SQLITE_BUSY) an extended code 517 is kept, as 517 & 0xff is 5; if the connection
  // reports another primary code by now, 5 itself is used.
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return common::Error(kSqlError, text)
      .WithDetail(std::make_shared<const SqliteCode>((code & 0xff) == (rc & 0xff) ? code : rc));
}

}  // namespace

common::Error SqlError(sqlite3* db, int rc) {
  return CodedError(db, rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Emptying the source leaves one owner; finalizing its null pointer does nothing.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), rc_(o.rc_) { o.stmt_ = nullptr; }
Stmt::~Stmt() { sqlite3_finalize(stmt_); }

// The first failed bind is remembered in rc_, later binds are skipped, and Step reports it without
// running the statement.
Stmt& Stmt::Bind(int i, std::int64_t v) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
// A bare cast would turn UINT64_MAX into -1, and an upper bound of -1 matches no positive id.
Stmt& Stmt::Bind(int i, std::uint64_t v) {
  // Ids and bounds above the signed range do not occur in SQLite's rowids; clamp so a
  // bound of "everything" still means everything.
  return Bind(i, v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v));
}
Stmt& Stmt::Bind(int i, double v) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may be gone before Step.
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

common::Result<bool> Stmt::Step() {
  if (rc_ != SQLITE_OK) return common::Fail(SqlError(db_, rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Fail(SqlError(db_, rc));
}

common::Status Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return common::Fail(row.error());
    if (!*row) return common::Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Stmt::Text(int col) const {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL reads
  // as an empty string; IsNull tells them apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

common::Result<Stmt> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr); rc != SQLITE_OK) {
    return common::Fail(SqlError(db_, rc));
  }
  return Stmt(db_, stmt);
}

common::Status Connection::Exec(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return common::Ok();
  // msg belongs to SQLite's allocator and is freed after the error is built from it.
  common::Error e = CodedError(db_, rc, msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return common::Fail(std::move(e));
}

std::int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
int Connection::Changes() const { return sqlite3_changes(db_); }

// Needed before binding again, as SQLite refuses binds on a statement in mid-run. Old bound values
// stay until replaced.
void Stmt::Reset() {
  sqlite3_reset(stmt_);
  rc_ = SQLITE_OK;
}

Tx::~Tx() {
  // Also reached when COMMIT failed, because open_ is cleared just on success.
  if (open_) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}
common::Status Tx::Begin() {
  // IMMEDIATE takes the write lock here, so waiting for another writer happens before any work is
  // done.
  RETURN_IF_ERROR(c_.Exec("BEGIN IMMEDIATE"));
  open_ = true;
  return common::Ok();
}
common::Status Tx::Commit() {
  RETURN_IF_ERROR(c_.Exec("COMMIT"));
  open_ = false;
  return common::Ok();
}

Database::~Database() { sqlite3_close_v2(db_); }

common::Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  // Owned before opening, so each early return closes the handle, which SQLite may hand out even
  // on failure.
  std::shared_ptr<Database> db(new Database());
  const int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return common::Fail(SqlError(db->db_, rc));
  Connection c(db->db_);
  if (int brc = sqlite3_busy_timeout(db->db_, 5000); brc != SQLITE_OK) return common::Fail(SqlError(db->db_, brc));
  // journal_mode answers with a row; Exec ignores it. The ping is the first read.
  RETURN_IF_ERROR(c.Exec("PRAGMA journal_mode=WAL"));
  RETURN_IF_ERROR(c.Exec("PRAGMA synchronous=FULL"));
  // A file that is no database can pass sqlite3_open_v2, so a read is forced before the caller
  // gets the connection.
  RETURN_IF_ERROR(c.Exec("SELECT 1 FROM sqlite_master LIMIT 1"));
  return db;
}

common::Result<std::shared_ptr<Database>> Database::OpenForReading(const std::string& path) {
  std::shared_ptr<Database> db(new Database());
  const int rc = sqlite3_open_v2(path.c_str(), &db->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) return common::Fail(SqlError(db->db_, rc));
  if (int crc = sqlite3_db_config(db->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); crc != SQLITE_OK) {
    return common::Fail(SqlError(db->db_, crc));
  }
  int persist = 1;
  // Keeps the -wal file on disk when the last connection closes; SQLite would otherwise delete it.
  sqlite3_file_control(db->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (int brc = sqlite3_busy_timeout(db->db_, 5000); brc != SQLITE_OK) return common::Fail(SqlError(db->db_, brc));
  Connection c(db->db_);
  // The handle is opened read-write, so this is what makes SQL writes fail.
  RETURN_IF_ERROR(c.Exec("PRAGMA query_only=1"));
  return db;
}

common::Status Database::With(const std::function<common::Status(Connection&)>& work) {
  // Held while work runs and not recursive: work must not call With, Close or IsClosed on this
  // Database.
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return common::Fail(kDatabaseClosed, "sql: database is closed");
  Connection c(db_);
  return work(c);
}

common::Status Database::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return common::Ok();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // The message is read before sqlite3_close_v2, which may free the handle. A plain close fails
    // while statements are unfinalized; close_v2 defers the release until they are gone.
    auto err = SqlError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return common::Fail(std::move(err));
  }
  db_ = nullptr;
  return common::Ok();
}

bool Database::IsClosed() const {
  std::lock_guard lock(mu_);
  return db_ == nullptr;
}

}  // namespace varnod::modules::logger

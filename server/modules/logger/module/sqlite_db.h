// The event log's SQLite connection: one connection per process, serialised, so the
// statements of a transaction never interleave with another task's. Values are always
// bound as positional parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnod::modules::logger {

inline constexpr common::ErrorKind kSqlError{"sql"};
// A statement on a connection that was closed (the event log was dropped meanwhile).
inline constexpr common::ErrorKind kDatabaseClosed{"sql: database is closed"};
// A query that expects one row found none.
inline constexpr common::ErrorKind kNoRows{"sql: no rows in result set"};

class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& Bind(int index, std::int64_t v);
  Stmt& Bind(int index, std::uint64_t v);
  Stmt& Bind(int index, int v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int index, unsigned v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int index, double v);
  Stmt& Bind(int index, std::string_view v);
  Stmt& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  // Binds each value at 1, 2, ...
  template <typename... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // true with a row, false when done.
  common::Result<bool> Step();
  // Runs to the end, ignoring rows.
  common::Status Run();
  // Makes the statement ready to be bound and run again.
  void Reset();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;

 private:
  friend class Connection;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int rc_ = 0;
};

// The connection, held by the caller for the duration of its work.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  common::Result<Stmt> Prepare(std::string_view sql);
  common::Status Exec(const char* sql);
  std::int64_t LastInsertId() const;
  // Rows changed by the last statement.
  int Changes() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
};

// Rolls back unless committed.
class Tx {
 public:
  explicit Tx(Connection& c) : c_(c) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  common::Status Begin();
  common::Status Commit();

 private:
  Connection& c_;
  bool open_ = false;
};

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens an existing file with a busy time-out of 5000 ms, WAL journal and synchronous
  // FULL, and checks that it answers. Never creates the file.
  static common::Result<std::shared_ptr<Database>> Open(const std::string& path);
  // Opens a file only to read it: nothing of it changes when it closes (no checkpoint of
  // its journal, which stays as it is), so a damaged log kept aside keeps what SQLite
  // would not read back.
  static common::Result<std::shared_ptr<Database>> OpenForReading(const std::string& path);

  // Runs `work` with the connection held; kDatabaseClosed after Close().
  common::Status With(const std::function<common::Status(Connection&)>& work);
  common::Status Close();
  bool IsClosed() const;

 private:
  Database() = default;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
};

// The error of a failed SQLite call, carrying its result code (SqliteCode).
common::Error SqlError(sqlite3* db, int rc);

// The extended result code of a failed SQLite call, as its error carries it.
struct SqliteCode : common::ErrorDetail {
  explicit SqliteCode(int c) : code(c) {}
  int code;
};

}  // namespace varnod::modules::logger

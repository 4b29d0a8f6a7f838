// The LMDB side of the settings store: opening a file, transactions and the
// consistency check of a backup. Internal to the package.
#pragma once

#include <lmdb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::storage::detail {

inline constexpr std::string_view kValuesBucket = "values";
inline constexpr std::string_view kMetadataBucket = "metadata";
inline constexpr std::string_view kMigratedKey = "storage.json-migrated";

// The error for an LMDB result code (its own text, e.g. "MDB_MAP_FULL: ...").
common::Error LmdbError(int rc);
// The same for a result met while reading a file that is not trusted: a code that says
// the file's contents are unsound (not an LMDB file, a page that is not what it should
// be) is of the kind kInvalidBackup; a failure of the system (a right, a read error,
// memory) keeps the plain kind, since it says nothing about the file.
common::Error FileError(int rc);

inline MDB_val AsVal(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}
inline std::string_view AsView(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

// One transaction, aborted unless committed.
class Txn {
 public:
  static common::Result<Txn> Begin(MDB_env* env, unsigned flags);
  Txn(Txn&& other) noexcept : txn_(other.txn_) { other.txn_ = nullptr; }
  Txn& operator=(Txn&&) = delete;
  ~Txn();
  common::Status Commit();
  MDB_txn* get() const { return txn_; }

 private:
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_;
};

// One cursor, closed with its scope (before its transaction ends).
class Cursor {
 public:
  static common::Result<Cursor> Open(MDB_txn* txn, MDB_dbi dbi);
  Cursor(Cursor&& other) noexcept : cursor_(other.cursor_) { other.cursor_ = nullptr; }
  Cursor& operator=(Cursor&&) = delete;
  ~Cursor();
  // MDB_FIRST / MDB_NEXT; gives the LMDB result code (MDB_NOTFOUND at the end).
  int Get(MDB_val& key, MDB_val& value, MDB_cursor_op op) { return mdb_cursor_get(cursor_, &key, &value, op); }

 private:
  explicit Cursor(MDB_cursor* c) : cursor_(c) {}
  MDB_cursor* cursor_;
};

// An open database file with the two buckets of the store.
struct Database {
  MDB_env* env = nullptr;
  MDB_dbi values = 0;
  MDB_dbi metadata = 0;
  std::string path;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
};

// How a database file is kept: the store's own (locked, every commit synced), or a
// scratch copy that lives only while one operation builds it (no lock file, no syncs).
enum class FileUse { kStore, kScratch };

// Opens (creating it 0600 when missing) the LMDB file at `path` for reading and
// writing. The buckets are not yet open.
common::Result<std::unique_ptr<Database>> OpenDatabaseFile(const std::string& path, FileUse use = FileUse::kStore);

// Creates "values" and "metadata" where they are missing, in one write transaction,
// and keeps their handles.
common::Status CreateBuckets(Database& db);

// Checks a whole file inside a read transaction: the file (of `data_size` bytes) holds
// every page, every entry of every database can be walked and lies inside the file,
// and the pages in use and the free pages together account for exactly the pages of
// the file. Gives the first problem found.
common::Status CheckConsistency(MDB_env* env, MDB_txn* txn, std::uint64_t data_size);

}  // namespace varnod::storage::detail

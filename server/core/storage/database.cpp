#include "server/core/storage/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/core/storage/storage.h"

namespace varnod::storage::detail {
namespace {

// Settings take a few hundred kilobytes at most; the map only reserves address space,
// which stays modest for the printer's 32-bit board.
constexpr std::size_t kMapSize = std::size_t{64} << 20;
constexpr MDB_dbi kFreeDbi = 0;
constexpr MDB_dbi kMainDbi = 1;
constexpr std::size_t kMetaPages = 2;

// Where LMDB has mapped the file: the mapping of this inode at offset 0. LMDB does not
// tell unless the map is fixed, and the check needs the bounds to refuse entries that
// point past the end of the file (reading them would fault, not fail).
common::Result<const char*> MapBase(const struct stat& file) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return common::Fail(common::Error(kStorageError, "cannot read the process's maps"));
  char line[4096];
  const char* found = nullptr;
  while (found == nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    char perms[8];
    if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &end, perms, &offset, &dev_major, &dev_minor,
                    &inode) == 7 &&
        offset == 0 && inode == static_cast<unsigned long long>(file.st_ino) && dev_major == major(file.st_dev) &&
        dev_minor == minor(file.st_dev)) {
      found = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(start));
    }
  }
  std::fclose(maps);
  if (found == nullptr) return common::Fail(common::Error(kStorageError, "cannot find the file's map"));
  return found;
}

}  // namespace

common::Error LmdbError(int rc) { return common::Error(kStorageError, mdb_strerror(rc)); }

common::Error FileError(int rc) {
  // MDB_PANIC: the environment met an unsound page before and refuses to go on.
  switch (rc) {
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_PANIC:
    case MDB_INCOMPATIBLE:
    case MDB_BAD_TXN:
    case MDB_BAD_VALSIZE:
    case MDB_BAD_DBI:
      return common::Error(kInvalidBackup, mdb_strerror(rc));
    default:
      return LmdbError(rc);
  }
}

common::Result<Txn> Txn::Begin(MDB_env* env, unsigned flags) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, flags, &txn); rc != 0) return common::Fail(FileError(rc));
  return Txn(txn);
}

Txn::~Txn() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
}

common::Status Txn::Commit() {
  MDB_txn* txn = txn_;
  txn_ = nullptr;
  if (int rc = mdb_txn_commit(txn); rc != 0) return common::Fail(LmdbError(rc));
  return common::Ok();
}

common::Result<Cursor> Cursor::Open(MDB_txn* txn, MDB_dbi dbi) {
  MDB_cursor* c = nullptr;
  if (int rc = mdb_cursor_open(txn, dbi, &c); rc != 0) return common::Fail(LmdbError(rc));
  return Cursor(c);
}

Cursor::~Cursor() {
  if (cursor_ != nullptr) mdb_cursor_close(cursor_);
}

Database::~Database() {
  if (env != nullptr) mdb_env_close(env);
}

common::Result<std::unique_ptr<Database>> OpenDatabaseFile(const std::string& path, FileUse use) {
  auto db = std::make_unique<Database>();
  db->path = path;
  if (int rc = mdb_env_create(&db->env); rc != 0) {
    db->env = nullptr;
    return common::Fail(LmdbError(rc));
  }
  int rc = mdb_env_set_maxdbs(db->env, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(db->env, kMapSize);
  // One file plus its lock file; transactions are not bound to threads because every
  // change runs under the store's own mutex, from whichever task calls it. Commits are
  // synced to the device before they return.
  const unsigned scratch = use == FileUse::kScratch ? MDB_NOLOCK | MDB_NOSYNC : 0;
  if (rc == 0) rc = mdb_env_open(db->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | scratch, 0600);
  if (rc != 0) return common::Fail(LmdbError(rc));
  // The library opens the data file itself without close-on-exec (its lock file and its
  // write descriptor have it); a program the server starts must not hold the database.
  mdb_filehandle_t fd = -1;
  if (mdb_env_get_fd(db->env, &fd) == 0 && fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return db;
}

common::Status CreateBuckets(Database& db) {
  auto txn = TRY(Txn::Begin(db.env, 0));
  if (int rc = mdb_dbi_open(txn.get(), kValuesBucket.data(), MDB_CREATE, &db.values); rc != 0) {
    return common::Fail(LmdbError(rc));
  }
  if (int rc = mdb_dbi_open(txn.get(), kMetadataBucket.data(), MDB_CREATE, &db.metadata); rc != 0) {
    return common::Fail(LmdbError(rc));
  }
  return txn.Commit();
}

common::Status CheckConsistency(MDB_env* env, MDB_txn* txn, std::uint64_t data_size) {
  MDB_envinfo info{};
  MDB_stat env_stat{};
  if (int rc = mdb_env_info(env, &info); rc != 0) return common::Fail(FileError(rc));
  if (int rc = mdb_env_stat(env, &env_stat); rc != 0) return common::Fail(FileError(rc));
  const std::size_t page_size = env_stat.ms_psize;
  const std::size_t pages = info.me_last_pgno + 1;

  // A truncated file would make the walk below touch pages past its end.
  if (data_size < static_cast<std::uint64_t>(pages) * page_size) {
    return common::Fail(common::Errorf(kInvalidBackup, "file is truncated: %d bytes hold %d of %d pages",
                                       static_cast<unsigned long long>(data_size),
                                       static_cast<unsigned long long>(data_size / page_size),
                                       static_cast<unsigned long long>(pages)));
  }
  int fd = -1;
  if (int rc = mdb_env_get_fd(env, &fd); rc != 0) return common::Fail(FileError(rc));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::Fail(common::Errorf(kStorageError, "stat the database: %s", std::strerror(errno)));
  }
  const char* map_begin = TRY(MapBase(st));
  const char* map_end = map_begin + pages * page_size;
  auto inside = [&](const MDB_val& v) {
    const auto* p = static_cast<const char*>(v.mv_data);
    return v.mv_size == 0 || (p >= map_begin && p <= map_end && v.mv_size <= static_cast<std::size_t>(map_end - p));
  };

  auto stat_of = [&](MDB_dbi dbi) -> common::Result<MDB_stat> {
    MDB_stat s{};
    if (int rc = mdb_stat(txn, dbi, &s); rc != 0) return common::Fail(FileError(rc));
    return s;
  };
  // A walk that meets a damaged page may end early instead of failing (a page whose
  // flags still read as a leaf's): every tree must give as many entries as its record
  // counts.
  auto all_walked = [&](MDB_dbi dbi, std::size_t walked, std::string_view what) -> common::Status {
    const MDB_stat s = TRY(stat_of(dbi));
    if (walked == s.ms_entries) return common::Ok();
    return common::Fail(common::Errorf(kInvalidBackup, "%s: %d entries reached of %d", what,
                                       static_cast<unsigned long long>(walked),
                                       static_cast<unsigned long long>(s.ms_entries)));
  };

  // The free list: each entry is a list of page numbers [count, pgno...].
  std::size_t free_pages = 0;
  {
    auto cursor = TRY(Cursor::Open(txn, kFreeDbi));
    MDB_val k, v;
    int rc;
    std::size_t walked = 0;
    for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT), ++walked) {
      if (!inside(v) || v.mv_size < sizeof(std::size_t) || v.mv_size % sizeof(std::size_t) != 0) {
        return common::Fail(common::Error(kInvalidBackup, "malformed free-list entry"));
      }
      std::vector<std::size_t> ids(v.mv_size / sizeof(std::size_t));
      std::memcpy(ids.data(), v.mv_data, v.mv_size);
      // A record may be longer than the list it holds.
      if (ids[0] > ids.size() - 1) {
        return common::Fail(common::Error(kInvalidBackup, "malformed free-list entry"));
      }
      for (std::size_t i = 1; i <= ids[0]; ++i) {
        if (ids[i] < kMetaPages || ids[i] >= pages) {
          return common::Fail(common::Errorf(kInvalidBackup, "free page %d lies outside the file",
                                             static_cast<unsigned long long>(ids[i])));
        }
      }
      free_pages += ids[0];
    }
    if (rc != MDB_NOTFOUND) return common::Fail(FileError(rc));
    RETURN_IF_ERROR(all_walked(kFreeDbi, walked, "the free list"));
  }

  auto pages_of = [&](MDB_dbi dbi) -> common::Result<std::size_t> {
    const MDB_stat s = TRY(stat_of(dbi));
    return s.ms_branch_pages + s.ms_leaf_pages + s.ms_overflow_pages;
  };
  std::size_t used = kMetaPages + TRY(pages_of(kFreeDbi)) + TRY(pages_of(kMainDbi));
  bool has_dupsort = false;

  // Every named database, walked entry by entry.
  std::vector<std::string> names;
  {
    auto cursor = TRY(Cursor::Open(txn, kMainDbi));
    MDB_val k, v;
    int rc;
    for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT)) {
      if (!inside(k) || !inside(v)) return common::Fail(common::Error(kInvalidBackup, "entry outside the file"));
      names.emplace_back(AsView(k));
    }
    if (rc != MDB_NOTFOUND) return common::Fail(FileError(rc));
    RETURN_IF_ERROR(all_walked(kMainDbi, names.size(), "the database list"));
  }
  for (const std::string& name : names) {
    // A name LMDB cannot open by (one with a NUL byte) is left to the bucket checks.
    if (name.find('\0') != std::string::npos) continue;
    MDB_dbi dbi;
    int rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_INCOMPATIBLE) continue;  // a plain entry, counted with the main pages
    if (rc != 0) return common::Fail(FileError(rc));
    unsigned flags = 0;
    if (int frc = mdb_dbi_flags(txn, dbi, &flags); frc != 0) return common::Fail(FileError(frc));
    has_dupsort = has_dupsort || (flags & MDB_DUPSORT) != 0;
    used += TRY(pages_of(dbi));
    auto cursor = TRY(Cursor::Open(txn, dbi));
    MDB_val k, v;
    std::size_t walked = 0;
    for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT), ++walked) {
      if (!inside(k) || !inside(v)) {
        return common::Fail(common::Errorf(kInvalidBackup, "entry of %q lies outside the file", name));
      }
    }
    if (rc != MDB_NOTFOUND) return common::Fail(FileError(rc));
    RETURN_IF_ERROR(all_walked(dbi, walked, common::Sprintf("%q", name)));
  }

  // Sorted-duplicate databases keep sub-trees whose pages the statistics leave out; the
  // bucket checks refuse them anyway.
  if (!has_dupsort && used + free_pages != pages) {
    return common::Fail(common::Errorf(kInvalidBackup,
                                       "page accounting mismatch: %d pages in use and %d free, %d in the file",
                                       static_cast<unsigned long long>(used),
                                       static_cast<unsigned long long>(free_pages),
                                       static_cast<unsigned long long>(pages)));
  }
  return common::Ok();
}

}  // namespace varnod::storage::detail

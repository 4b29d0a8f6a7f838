// Reads and checks a storage backup on behalf of readBackup, in a process of its own.
#include "server/core/storage/backup_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "server/core/storage/database.h"

namespace varnod::storage::detail {

using common::Errorf;
using common::Fail;
using common::Result;

namespace {

// A backup may hold foreign buckets; they are opened only to be checked and refused.
constexpr unsigned kMaxBackupBuckets = 64;

}  // namespace

Result<BackupContents> ReadBackupHere(const std::string& path, CheckMode mode) {
  MDB_env* raw_env = nullptr;
  if (int rc = mdb_env_create(&raw_env); rc != 0) return Fail(FileError(rc));
  struct EnvCloser {
    MDB_env* env;
    ~EnvCloser() { mdb_env_close(env); }
  } closer{raw_env};
  MDB_env* env = raw_env;
  // Read-only and without a lock file: nothing is written next to the backup, and
  // nobody else uses it.
  int rc = mdb_env_set_maxdbs(env, kMaxBackupBuckets);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS, 0600);
  if (rc != 0) return Fail(FileError(rc));
  int fd = -1;
  struct stat st {};
  if (int frc = mdb_env_get_fd(env, &fd); frc != 0) return Fail(FileError(frc));
  if (::fstat(fd, &st) != 0) return Fail(Errorf(kStorageError, "stat %s: %s", path, std::strerror(errno)));

  auto txn = TRY(Txn::Begin(env, MDB_RDONLY));
  RETURN_IF_ERROR(CheckConsistency(env, txn.get(), static_cast<std::uint64_t>(st.st_size)));
  // The store's own file needs sound pages only: it makes a missing bucket itself, and
  // loads its values one by one.
  if (mode == CheckMode::kStore) return BackupContents{};

  auto open_bucket = [&](std::string_view name) -> Result<MDB_dbi> {
    MDB_dbi dbi;
    const std::string n(name);
    const int orc = mdb_dbi_open(txn.get(), n.c_str(), 0, &dbi);
    if (orc == MDB_NOTFOUND || orc == MDB_INCOMPATIBLE) return Fail(kInvalidBackup, "invalid storage backup");
    if (orc != 0) return Fail(FileError(orc));
    return dbi;
  };
  const MDB_dbi values = TRY(open_bucket(kValuesBucket));
  const MDB_dbi metadata = TRY(open_bucket(kMetadataBucket));

  BackupContents out;
  std::vector<std::string> names;
  {
    auto cursor = TRY(Cursor::Open(txn.get(), 1));
    MDB_val k, v;
    int crc;
    for (crc = cursor.Get(k, v, MDB_FIRST); crc == 0; crc = cursor.Get(k, v, MDB_NEXT)) {
      names.emplace_back(AsView(k));
    }
    if (crc != MDB_NOTFOUND) return Fail(FileError(crc));
  }
  for (const std::string& name : names) {
    const bool is_values = name == kValuesBucket;
    if (!is_values && name != kMetadataBucket) {
      return Fail(Errorf(kInvalidBackup, "unknown storage bucket %q", name));
    }
    const MDB_dbi dbi = is_values ? values : metadata;
    unsigned flags = 0;
    if (int frc = mdb_dbi_flags(txn.get(), dbi, &flags); frc != 0) return Fail(FileError(frc));
    // LMDB's sorted duplicates are the nearest thing it has to nested buckets.
    if ((flags & MDB_DUPSORT) != 0) return Fail(kInvalidBackup, "nested storage buckets are not supported");
    auto& bucket = out[name];
    auto cursor = TRY(Cursor::Open(txn.get(), dbi));
    MDB_val k, v;
    int crc;
    for (crc = cursor.Get(k, v, MDB_FIRST); crc == 0; crc = cursor.Get(k, v, MDB_NEXT)) {
      const std::string_view key = AsView(k), value = AsView(v);
      if (is_values && !Value::accept(value)) {
        return Fail(Errorf(kInvalidBackup, "invalid storage value %q", key));
      }
      bucket.emplace_hint(bucket.end(), key, value);
    }
    if (crc != MDB_NOTFOUND) return Fail(FileError(crc));
  }
  return out;
}

// The result of a check travels from the checking child to the store as
//   'E' kind(u8) length(u32) message   or
//   'B' buckets(u32) { length name entries(u32) { length key length value } }.
namespace {

void PutU32(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void PutText(std::string& out, std::string_view text) {
  PutU32(out, text.size());
  out.append(text);
}

}  // namespace

std::string EncodeCheckResult(const Result<BackupContents>& result) {
  std::string out;
  if (!result) {
    out += 'E';
    out += result.error().Is(kInvalidBackup) ? '\x01' : '\x00';
    PutText(out, result.error().Message());
    return out;
  }
  out += 'B';
  PutU32(out, result->size());
  for (const auto& [name, entries] : *result) {
    PutText(out, name);
    PutU32(out, entries.size());
    for (const auto& [key, value] : entries) {
      PutText(out, key);
      PutText(out, value);
    }
  }
  return out;
}

std::optional<Result<BackupContents>> DecodeCheckResult(std::string_view in) {
  auto u32 = [&](std::uint32_t& v) {
    if (in.size() < sizeof v) return false;
    std::memcpy(&v, in.data(), sizeof v);
    in.remove_prefix(sizeof v);
    return true;
  };
  auto text = [&](std::string& t) {
    std::uint32_t n = 0;
    if (!u32(n) || in.size() < n) return false;
    t.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  };
  if (in.empty()) return std::nullopt;
  const char tag = in[0];
  in.remove_prefix(1);
  if (tag == 'E') {
    if (in.empty()) return std::nullopt;
    const bool invalid = in[0] == '\x01';
    in.remove_prefix(1);
    std::string message;
    if (!text(message) || !in.empty()) return std::nullopt;
    return Result<BackupContents>(Fail(invalid ? kInvalidBackup : kStorageError, std::move(message)));
  }
  if (tag != 'B') return std::nullopt;
  BackupContents out;
  std::uint32_t buckets = 0;
  if (!u32(buckets)) return std::nullopt;
  for (std::uint32_t b = 0; b < buckets; ++b) {
    std::string name;
    std::uint32_t entries = 0;
    if (!text(name) || !u32(entries)) return std::nullopt;
    auto& bucket = out[name];
    for (std::uint32_t e = 0; e < entries; ++e) {
      std::string key, value;
      if (!text(key) || !text(value)) return std::nullopt;
      bucket.emplace(std::move(key), std::move(value));
    }
  }
  if (!in.empty()) return std::nullopt;
  return Result<BackupContents>(std::move(out));
}


}  // namespace varnod::storage::detail

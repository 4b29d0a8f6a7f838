// Helpers shared by the store's tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "server/core/storage/decode.h"
#include "server/core/storage/storage.h"

namespace varnod::storage {

// Reaches the package-private parts of a store from the tests.
struct StorageTestAccess {
  static common::Result<Value> Get(const Storage& s, std::string_view key) { return s.getValue(key); }
  template <typename T>
  static common::Result<T> Cast(const Storage& s, std::string_view key) {
    return s.getValueCasted<T>(key);
  }
  static common::Status Set(Storage& s, std::string_view key, Value v) { return s.setValue(key, std::move(v)); }
  static common::Status Delete(Storage& s, std::string_view key) { return s.deleteValue(key); }
  static void SetRename(Storage& s, std::function<int(const char*, const char*)> rename) {
    s.rename_ = std::move(rename);
  }
};

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace varnod::storage

#include <lmdb.h>

#include <map>

namespace varnod::storage {

// Writes an LMDB file with exactly the given buckets and entries, bypassing the store,
// to build damaged databases and foreign backups.
inline void WriteRawDatabase(const std::string& path, const BackupContents& buckets, unsigned bucket_flags = 0) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 16);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600) != 0) std::abort();
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  for (const auto& [name, entries] : buckets) {
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, name.c_str(), MDB_CREATE | bucket_flags, &dbi) != 0) std::abort();
    for (const auto& [key, value] : entries) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
      if (mdb_put(txn, dbi, &k, &v, 0) != 0) std::abort();
    }
  }
  if (mdb_txn_commit(txn) != 0) std::abort();
  mdb_env_close(env);
  std::filesystem::remove(path + "-lock");
}

}  // namespace varnod::storage

#include "server/core/storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/storage/database.h"
#include "server/core/storage/decode.h"

namespace varnod::storage {
namespace {

using common::Errorf;
using common::Fail;
using common::Ok;
using common::Result;
using common::Status;

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

common::Error SystemError(std::string_view op, const std::string& path, int err) {
  return Errorf(kStorageError, "%s %s: %s", op, path, std::strerror(err));
}

Result<Value> ParseStoredValue(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return Fail(kStorageError, e.what());
  }
}

std::atomic<std::uint64_t> g_next_store_id{1};

}  // namespace

Storage::Storage()
    : current_(std::make_shared<const ValueMap>()), id_(g_next_store_id.fetch_add(1)), rename_(&::rename) {}

const Storage::ValueMap& Storage::readView() const {
  struct Kept {
    std::uint64_t store = 0;
    std::uint64_t generation = 0;
    MapPtr map;
  };
  thread_local Kept kept;
  if (kept.store != id_ || kept.generation != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(publishMu_);
    kept.map = current_;
    kept.generation = generation_.load(std::memory_order_relaxed);
    kept.store = id_;
  }
  return *kept.map;
}

void Storage::publish(MapPtr next) {
  std::lock_guard lock(publishMu_);
  current_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

Storage::~Storage() = default;

bool Storage::IsOpen() const {
  std::lock_guard lock(writeMu_);
  return db_ != nullptr;
}

void Storage::closeLocked() { db_.reset(); }

Status Storage::Close() {
  std::lock_guard lock(writeMu_);
  // LMDB's close cannot fail: every commit has already reached the disk.
  closeLocked();
  return Ok();
}

Status Storage::Open(const std::string& persistent_path) {
  std::lock_guard lock(writeMu_);
  return openLocked(persistent_path);
}

Status Storage::openLocked(const std::string& persistent_path) {
  closeLocked();
  publish(std::make_shared<const ValueMap>());
  revision_.store(0);

  auto db = detail::OpenDatabaseFile(JoinPath(persistent_path, kDatabaseFileName));
  if (!db) return Fail(Errorf(kStorageError, "open the storage database: %w", db.error()));
  db_ = std::move(*db);

  auto fail = [this](common::Error err) -> Status {
    closeLocked();
    return Fail(std::move(err));
  };

  if (auto st = detail::CreateBuckets(*db_); !st) {
    return fail(Errorf(kStorageError, "create storage buckets: %w", st.error()));
  }

  // The one-time import of the legacy JSON file runs before the load, so that its values
  // are in the copy when the store opens.
  const std::string legacy = JoinPath(persistent_path, kLegacyFileName);
  struct stat st {};
  if (::stat(legacy.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return fail(Errorf(kStorageError, "inspect the legacy storage file: %w",
                         SystemError("stat", legacy, errno)));
    }
  } else {
    bool migrated = false;
    {
      auto txn = detail::Txn::Begin(db_->env, MDB_RDONLY);
      if (!txn) return fail(Errorf(kStorageError, "check the legacy storage migration: %w", txn.error()));
      MDB_val k = detail::AsVal(detail::kMigratedKey), v;
      int rc = mdb_get(txn->get(), db_->metadata, &k, &v);
      if (rc != 0 && rc != MDB_NOTFOUND) {
        return fail(Errorf(kStorageError, "check the legacy storage migration: %w", detail::LmdbError(rc)));
      }
      migrated = rc == 0;
    }
    if (!migrated) {
      auto text = common::ReadFileText(legacy);
      if (!text) return fail(Errorf(kStorageError, "read the legacy storage file: %w", text.error()));
      auto raw = common::ParseRawJson(*text);
      if (!raw) return fail(Errorf(kStorageError, "decode the legacy storage file: %w", raw.error()));
      if (raw->type != common::RawJson::Type::kObject) {
        return fail(Errorf(kStorageError, "decode the legacy storage file: %w",
                           common::Error(common::kJsonError, "the top level is not an object")));
      }
      auto import = [&]() -> Status {
        auto txn = TRY(detail::Txn::Begin(db_->env, 0));
        for (const auto& [name, value] : raw->members) {
          // Number texts are kept exactly as the file spells them.
          const std::string json = common::RawJsonText(value);
          MDB_val k = detail::AsVal(detail::TrimKey(name)), v = detail::AsVal(json);
          if (int rc = mdb_put(txn.get(), db_->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
        }
        static constexpr char kFlag = '\x01';
        MDB_val k = detail::AsVal(detail::kMigratedKey), v = detail::AsVal(std::string_view(&kFlag, 1));
        if (int rc = mdb_put(txn.get(), db_->metadata, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
        return txn.Commit();
      };
      if (auto st = import(); !st) {
        return fail(Errorf(kStorageError, "migrate the legacy storage file: %w", st.error()));
      }
    }
    if (::unlink(legacy.c_str()) != 0) {
      return fail(Errorf(kStorageError, "remove the migrated legacy storage file: %w",
                         SystemError("remove", legacy, errno)));
    }
  }

  // Load every value; the copy is published only once it is complete.
  auto load = [&]() -> Status {
    auto txn = TRY(detail::Txn::Begin(db_->env, MDB_RDONLY));
    auto cursor = TRY(detail::Cursor::Open(txn.get(), db_->values));
    auto next = std::make_shared<ValueMap>();
    MDB_val k, v;
    int rc;
    for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT)) {
      const std::string_view key = detail::AsView(k);
      auto value = ParseStoredValue(detail::AsView(v));
      if (!value) return Fail(Errorf(kStorageError, "decode key %q: %w", key, value.error()));
      next->emplace(std::string(key), std::make_shared<const Value>(std::move(*value)));
    }
    if (rc != MDB_NOTFOUND) return Fail(detail::LmdbError(rc));
    publish(std::move(next));
    return Ok();
  };
  if (auto st = load(); !st) return fail(Errorf(kStorageError, "load the storage database: %w", st.error()));
  return Ok();
}

Result<std::reference_wrapper<Storage>> Initialize(const std::string& persistent_path) {
  Storage& store = SharedStorage();
  RETURN_IF_ERROR(store.Open(persistent_path));
  return std::ref(store);
}

Storage& SharedStorage() {
  static Storage shared;
  return shared;
}

Result<Value> Storage::getValue(std::string_view key) const {
  key = detail::TrimKey(key);
  const ValueMap& map = readView();
  auto it = map.find(key);
  if (it == map.end()) return Fail(Errorf(kKeyNotFound, "unable to find key %s", key));
  return *it->second;
}

Status Storage::setValue(std::string_view key, Value value) {
  const std::string k(detail::TrimKey(key));
  std::lock_guard lock(writeMu_);
  return setValueLocked(k, std::move(value));
}

Status Storage::setValueLocked(const std::string& key, Value value) {
  // The next copy is built before the commit, so that nothing can fail between the
  // commit and the moment readers see the value.
  auto next = std::make_shared<ValueMap>(committed());
  if (db_) {
    auto text = common::JsonMarshal(value);
    if (!text) return Fail(Errorf(kStorageError, "encode key %q: %w", key, text.error()));
    auto put = [&]() -> Status {
      auto txn = TRY(detail::Txn::Begin(db_->env, 0));
      MDB_val k = detail::AsVal(key), v = detail::AsVal(*text);
      if (int rc = mdb_put(txn.get(), db_->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
      return txn.Commit();
    };
    if (auto st = put(); !st) return Fail(Errorf(kStorageError, "store key %q: %w", key, st.error()));
  }
  (*next)[key] = std::make_shared<const Value>(std::move(value));
  publish(std::move(next));
  revision_.fetch_add(1);
  return Ok();
}

Status Storage::deleteValue(std::string_view key) {
  const std::string k(detail::TrimKey(key));
  std::lock_guard lock(writeMu_);
  auto next = std::make_shared<ValueMap>(committed());
  if (db_) {
    auto del = [&]() -> Status {
      auto txn = TRY(detail::Txn::Begin(db_->env, 0));
      MDB_val kv = detail::AsVal(k);
      int rc = mdb_del(txn.get(), db_->values, &kv, nullptr);
      if (rc == MDB_NOTFOUND) return Ok();
      if (rc != 0) return Fail(detail::LmdbError(rc));
      return txn.Commit();
    };
    if (auto st = del(); !st) return Fail(Errorf(kStorageError, "delete key %q: %w", k, st.error()));
  }
  if (auto it = next->find(k); it != next->end()) next->erase(it);
  publish(std::move(next));
  revision_.fetch_add(1);
  return Ok();
}

Status Storage::updateValue(std::string_view key,
                            const std::function<Result<Value>(const Value*)>& update) {
  const std::string k(detail::TrimKey(key));
  std::lock_guard lock(writeMu_);
  const ValueMap& map = committed();
  auto it = map.find(k);
  auto value = update(it == map.end() ? nullptr : it->second.get());
  if (!value) return Fail(value.error());
  return setValueLocked(k, std::move(*value));
}

Dump Storage::GetDump() const {
  const ValueMap& map = readView();
  Dump out;
  for (const auto& [key, value] : map) out.emplace(key, *value);
  return out;
}

void Storage::LoadFromDump(const Dump& dump) {
  for (const auto& [key, value] : dump) (void)setValue(key, value);
}

std::uint64_t Storage::GetRevision() const { return revision_.load(); }

}  // namespace varnod::storage

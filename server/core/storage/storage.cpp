#include "server/core/storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/storage/backup_check.h"
#include "server/core/storage/database.h"
#include "server/core/storage/decode.h"
#include "server/core/storage/log.h"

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

Result<OpenReport> Storage::Open(const std::string& persistent_path) {
  std::lock_guard lock(writeMu_);
  return openLocked(persistent_path);
}

namespace {

// Whether the store's file is sound enough to be opened: a damaged file can make LMDB
// fault instead of failing, so it is walked first in the checking program. Gives the
// damage found (a problem of kind kInvalidBackup); a check that could not be made is
// logged and taken as no finding, as the store always opened unchecked before.
Result<std::optional<std::string>> FindDamage(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Errorf(kStorageError, "inspect the storage database: %w", SystemError("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>("not a regular file");
  // An empty file would be taken for a new store, every value gone without a word.
  if (st.st_size == 0) return std::optional<std::string>("the file is empty");
  auto checked = detail::CheckInOwnProcess(path, detail::CheckMode::kStore);
  if (checked) return std::optional<std::string>();
  if (checked.error().Is(kInvalidBackup)) return std::optional<std::string>(checked.error().Message());
  detail::LogLine(common::Sprintf("store: the check of %s did not run, opened unchecked: %v", path, checked.error()));
  return std::optional<std::string>();
}

}  // namespace

std::string KeptFileName(const std::string& path) {
  std::string name = path + ".failed";
  struct stat st {};
  for (int n = 1; ::lstat(name.c_str(), &st) == 0; ++n) name = path + ".failed." + std::to_string(n);
  return name;
}

Result<OpenReport> Storage::openLocked(const std::string& persistent_path) {
  closeLocked();
  publish(std::make_shared<const ValueMap>());
  revision_.store(0);
  OpenReport report;
  const std::string file = JoinPath(persistent_path, kDatabaseFileName);
  auto fail = [this](common::Error err) -> Result<OpenReport> {
    closeLocked();
    publish(std::make_shared<const ValueMap>());
    return Fail(std::move(err));
  };

  report.damage = TRY(FindDamage(file));
  if (!report.damage) {
    auto opened = openFileLocked(persistent_path, nullptr, report);
    if (opened) return report;
    // A page that the check could not see (it walks what the trees reach) may still
    // show while the values load.
    if (!opened.error().Is(kInvalidBackup)) return fail(opened.error());
    report = OpenReport{};
    report.damage = opened.error().Message();
    closeLocked();
  }

  detail::LogLine(common::Sprintf("store: %s is damaged: %s", file, *report.damage));
  // The rename reaches the disk before a new file is made under the store's name.
  auto aside = common::SetAsideDamaged(file);
  if (!aside) return fail(Errorf(kStorageError, "set the damaged storage database aside: %w", aside.error()));
  report.damaged_kept_as = std::move(*aside);
  detail::LogLine(common::Sprintf("store: the damaged file is kept as %s", report.damaged_kept_as));
  // The newest of the store's own copies that passes the full check of a backup.
  std::optional<BackupContents> seed;
  for (const std::string_view name : kStartCopyNames) {
    const std::string copy = JoinPath(persistent_path, name);
    if (::access(copy.c_str(), F_OK) != 0) continue;
    auto contents = readBackup(copy);
    if (!contents) {
      detail::LogLine(common::Sprintf("store: the copy %s is not taken: %v", copy, contents.error()));
      continue;
    }
    seed = std::move(*contents);
    report.restored_from = copy;
    break;
  }
  detail::LogLine(report.restored_from.empty()
                      ? std::string("store: no sound copy, the store starts empty")
                      : common::Sprintf("store: the values come back from %s", report.restored_from));
  if (auto st = openFileLocked(persistent_path, seed ? &*seed : nullptr, report); !st) return fail(st.error());
  return report;
}

Status Storage::openFileLocked(const std::string& persistent_path, const BackupContents* seed, OpenReport& report) {
  auto db = detail::OpenDatabaseFile(JoinPath(persistent_path, kDatabaseFileName));
  if (!db) return Fail(Errorf(kStorageError, "open the storage database: %w", db.error()));
  db_ = std::move(*db);
  if (auto st = detail::CreateBuckets(*db_); !st) {
    return Fail(Errorf(kStorageError, "create storage buckets: %w", st.error()));
  }
  if (seed != nullptr) {
    if (auto st = restoreLocked(*seed); !st) {
      return Fail(Errorf(kStorageError, "restore the storage copy: %w", st.error()));
    }
  }
  // The one-time import of the legacy JSON file runs before the load, so that its values
  // are in the copy when the store opens.
  RETURN_IF_ERROR(importLegacyLocked(JoinPath(persistent_path, kLegacyFileName), report));
  if (auto st = loadLocked(report); !st) return Fail(Errorf(kStorageError, "load the storage database: %w", st.error()));
  // A copy taken in counts no change: the store is as the file holds it.
  revision_.store(0);
  return Ok();
}

Status Storage::importLegacyLocked(const std::string& legacy, OpenReport& report) {
  struct stat st {};
  if (::stat(legacy.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    report.legacy_refused = common::Sprintf("inspect the legacy storage file: %v", SystemError("stat", legacy, errno));
    detail::LogLine(common::Sprintf("store: %s", *report.legacy_refused));
    return Ok();
  }
  {
    auto txn = detail::Txn::Begin(db_->env, MDB_RDONLY);
    if (!txn) return Fail(Errorf(kStorageError, "check the legacy storage migration: %w", txn.error()));
    MDB_val k = detail::AsVal(detail::kMigratedKey), v;
    const int rc = mdb_get(txn->get(), db_->metadata, &k, &v);
    if (rc != 0 && rc != MDB_NOTFOUND) {
      return Fail(Errorf(kStorageError, "check the legacy storage migration: %w", detail::FileError(rc)));
    }
    if (rc == 0) {
      // Imported at an earlier opening whose removal of the file did not happen.
      if (::unlink(legacy.c_str()) != 0) {
        detail::LogLine(common::Sprintf("store: remove the migrated legacy storage file: %v",
                                        SystemError("remove", legacy, errno)));
      }
      return Ok();
    }
  }

  // A file that cannot be imported is kept aside, and the store stays as it was: the
  // old program may have been cut off while writing it, and a start that stops on it
  // stops at every start.
  auto refuse = [&](std::string why) {
    report.legacy_refused = std::move(why);
    report.legacy_kept_as = KeptFileName(legacy);
    if (::rename(legacy.c_str(), report.legacy_kept_as.c_str()) != 0) {
      detail::LogLine(common::Sprintf("store: keep the refused legacy storage file: %v",
                                      SystemError("rename", legacy, errno)));
      report.legacy_kept_as.clear();
    }
    detail::LogLine(common::Sprintf("store: the legacy storage file is not imported: %s; kept as %s",
                                    *report.legacy_refused, report.legacy_kept_as.empty() ? legacy : report.legacy_kept_as));
    return Ok();
  };
  auto text = common::ReadFileText(legacy);
  if (!text) return refuse(common::Sprintf("read the legacy storage file: %v", text.error()));
  auto raw = common::ParseRawJson(*text);
  if (!raw) return refuse(common::Sprintf("decode the legacy storage file: %v", raw.error()));
  if (raw->type != common::RawJson::Type::kObject) {
    return refuse("decode the legacy storage file: the top level is not an object");
  }

  // Only what the store can load again is taken: a number beyond a double, say, is
  // valid in the file's syntax but would stop every later loading of the store.
  std::vector<std::pair<std::string, std::string>> taken;
  for (const auto& [name, value] : raw->members) {
    // Number texts are kept exactly as the file spells them.
    std::string json = common::RawJsonText(value);
    const std::string key(detail::TrimKey(name));
    if (auto parsed = ParseStoredValue(json); !parsed) {
      report.legacy_skipped.push_back(common::Sprintf("%q: %s", key, parsed.error().Message()));
      continue;
    }
    taken.emplace_back(key, std::move(json));
  }
  auto import = [&]() -> Status {
    auto txn = TRY(detail::Txn::Begin(db_->env, 0));
    for (const auto& [key, json] : taken) {
      MDB_val k = detail::AsVal(key), v = detail::AsVal(json);
      if (int rc = mdb_put(txn.get(), db_->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
    }
    static constexpr char kFlag = '\x01';
    MDB_val k = detail::AsVal(detail::kMigratedKey), v = detail::AsVal(std::string_view(&kFlag, 1));
    if (int rc = mdb_put(txn.get(), db_->metadata, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
    return txn.Commit();
  };
  if (auto imported = import(); !imported) {
    // Nothing of it is stored; the file stays in place and is tried again next time.
    report.legacy_skipped.clear();
    report.legacy_refused = common::Sprintf("migrate the legacy storage file: %v", imported.error());
    detail::LogLine(common::Sprintf("store: %s", *report.legacy_refused));
    return Ok();
  }
  if (!report.legacy_skipped.empty()) {
    // What was not taken stays readable in the file, kept aside.
    report.legacy_kept_as = KeptFileName(legacy);
    for (const auto& skipped : report.legacy_skipped) {
      detail::LogLine(common::Sprintf("store: legacy storage member not imported: %s", skipped));
    }
    if (::rename(legacy.c_str(), report.legacy_kept_as.c_str()) == 0) {
      detail::LogLine(common::Sprintf("store: the legacy storage file is kept as %s", report.legacy_kept_as));
      return Ok();
    }
    report.legacy_kept_as.clear();
  }
  if (::unlink(legacy.c_str()) != 0) {
    detail::LogLine(common::Sprintf("store: remove the migrated legacy storage file: %v",
                                    SystemError("remove", legacy, errno)));
  }
  return Ok();
}

Status Storage::loadLocked(OpenReport& report) {
  // Load every value; the copy is published only once it is complete.
  auto next = std::make_shared<ValueMap>();
  std::vector<std::string> dropped;
  {
    auto txn = TRY(detail::Txn::Begin(db_->env, MDB_RDONLY));
    auto cursor = TRY(detail::Cursor::Open(txn.get(), db_->values));
    MDB_val k, v;
    int rc;
    for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT)) {
      const std::string_view key = detail::AsView(k);
      auto value = ParseStoredValue(detail::AsView(v));
      if (!value) {
        // The value is lost already; its key goes, so that its default applies again,
        // and the text stays in the log.
        constexpr std::size_t kShown = 200;
        const std::string_view text = detail::AsView(v);
        detail::LogLine(common::Sprintf("store: decode key %q: %v; removed, it was %q%s", key, value.error(),
                                        text.substr(0, kShown), text.size() > kShown ? "..." : ""));
        dropped.emplace_back(key);
        continue;
      }
      next->emplace(std::string(key), std::make_shared<const Value>(std::move(*value)));
    }
    if (rc != MDB_NOTFOUND) return Fail(detail::FileError(rc));
  }
  if (!dropped.empty()) {
    auto removed = [&]() -> Status {
      auto txn = TRY(detail::Txn::Begin(db_->env, 0));
      for (const std::string& key : dropped) {
        MDB_val kv = detail::AsVal(key);
        if (int rc = mdb_del(txn.get(), db_->values, &kv, nullptr); rc != 0 && rc != MDB_NOTFOUND) {
          return Fail(detail::LmdbError(rc));
        }
      }
      return txn.Commit();
    }();
    // Left in the file, they are dropped again at the next opening.
    if (!removed) detail::LogLine(common::Sprintf("store: remove the values that do not decode: %v", removed.error()));
    report.dropped_keys.insert(report.dropped_keys.end(), dropped.begin(), dropped.end());
  }
  publish(std::move(next));
  return Ok();
}

Result<std::reference_wrapper<Storage>> Initialize(const std::string& persistent_path, OpenReport* report) {
  Storage& store = SharedStorage();
  auto opened = store.Open(persistent_path);
  if (!opened) return Fail(opened.error());
  if (report != nullptr) *report = std::move(*opened);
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

// Backup, restore, reset and the essential-values signature of the store.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <filesystem>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/childproc/child_process.h"
#include "server/core/storage/backup_check.h"
#include "server/core/storage/database.h"
#include "server/core/storage/decode.h"
#include "server/core/storage/log.h"
#include "server/core/storage/storage.h"

namespace varnod::storage {
namespace {

using common::Error;
using common::Errorf;
using common::Fail;
using common::Ok;
using common::Result;
using common::Status;

Error NotOpen() { return Error(kNotOpen, "storage database is not open"); }

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Errorf(kStorageError, "%s %s: %s", op, path, std::strerror(err));
}

std::string DirectoryOf(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// True when writing `target` would replace the live file: the same absolute path after
// cleaning, or a name that leads to the same file (through a linked directory, say).
Result<bool> IsLiveFile(const std::string& target, const std::string& live) {
  std::error_code ec;
  const auto abs_target = std::filesystem::absolute(target, ec).lexically_normal();
  if (ec) return Fail(Errorf(kStorageError, "absolute path of %s: %s", target, ec.message()));
  const auto abs_live = std::filesystem::absolute(live, ec).lexically_normal();
  if (ec) return Fail(Errorf(kStorageError, "absolute path of %s: %s", live, ec.message()));
  if (abs_target == abs_live) return true;
  struct stat a {}, b {};
  return ::stat(abs_target.c_str(), &a) == 0 && ::stat(abs_live.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The whole database as LMDB copies it from one read transaction.
Result<std::string> CopyDatabase(MDB_env* env, unsigned flags = 0) {
  const int fd = ::memfd_create("storage-backup", MFD_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create", "backup buffer", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (int rc = mdb_env_copyfd2(env, fd, flags); rc != 0) return Fail(detail::LmdbError(rc));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", "backup buffer", errno));
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SystemError("read", "backup buffer", n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

// Keys that belong to this printer and never travel in a backup: the key other slicers
// upload with (a secret, and a USB stick keeps no file modes), and the mileage counted
// but not yet handed to the board (restored, it would be handed on a second time, or
// another printer's would). A restore keeps the printer's own values of them.
constexpr std::array<std::string_view, 2> kPrinterOwnKeys = {"third_party_slicers_api_key", "pending_mileage"};

bool IsPrinterOwnKey(std::string_view key) {
  return std::find(kPrinterOwnKeys.begin(), kPrinterOwnKeys.end(), key) != kPrinterOwnKeys.end();
}

// What a reset of the whole store keeps unless the defaults hold it: the state of the
// job, kept for its recovery, and the mileage not yet handed to the board.
constexpr std::array<std::string_view, 8> kKeptThroughReset = {
    "current_tool",    "current_layer",        "print_in_progress",    "last_print_path",
    "last_printlist",  "last_print_task_name", "displayed_print_time", "pending_mileage"};

// What a restore keeps live besides the printer's own keys: the state of its job. A
// backup's is of a print long over, or of none: restored, it would offer the recovery of
// a print that is gone or drop the one that waits. (The tool in the head comes back with
// the rest.)
constexpr std::array<std::string_view, 6> kJobStateKeptThroughRestore = {
    "current_layer", "print_in_progress", "last_print_path", "last_printlist", "last_print_task_name",
    "displayed_print_time"};

bool KeptThroughRestore(std::string_view key) {
  return IsPrinterOwnKey(key) || std::find(kJobStateKeptThroughRestore.begin(), kJobStateKeptThroughRestore.end(),
                                           key) != kJobStateKeptThroughRestore.end();
}
template <typename F>
void ForEachKeptThroughRestore(F&& f) {
  for (const std::string_view key : kPrinterOwnKeys) f(key);
  for (const std::string_view key : kJobStateKeptThroughRestore) f(key);
}

bool IsNozzleAlignmentKey(std::string_view key) {
  return key.starts_with("xy_offset_tool_") || key.starts_with("z_offset_tool_");
}

bool IsCleanerPositionKey(std::string_view key) { return key.starts_with("xy_offset_cleaner_"); }

bool IsSystemStateKey(std::string_view key) {
  static const std::set<std::string_view> kKeys = {
      "hotswap",          "speedmode",           "night_mode",
      "fast_switch",      "map_is_used",         "th0_inverted",
      "filament_slip",    "chamber_is_used",     "fss_on_1st_layer",
      "night_mode_light", "filament_presence",   "night_mode_silent",
      "debug_to_persistant", "model_surface_control", "autoleveling_before_print",
      "third_party_slicers_support", "chamber_recirculation_override"};
  return kKeys.contains(key) || key.ends_with("_used_in_frs") || key.ends_with("_used_in_fss");
}

Result<std::string> Encode(std::string_view key, const Value& value) {
  auto text = common::JsonMarshal(value);
  if (!text) return Fail(Errorf(kStorageError, "encode key %q: %w", key, text.error()));
  return text;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

// ---- Backup ------------------------------------------------------------------------------

Result<std::string> Storage::backupImageLocked() {
  // Every entry of both buckets but the printer's own keys, from one read transaction.
  std::vector<std::pair<std::string, std::string>> values, metadata;
  {
    auto txn = TRY(detail::Txn::Begin(db_->env, MDB_RDONLY));
    for (auto [dbi, out] : {std::pair{db_->values, &values}, std::pair{db_->metadata, &metadata}}) {
      auto cursor = TRY(detail::Cursor::Open(txn.get(), dbi));
      MDB_val k, v;
      int rc;
      for (rc = cursor.Get(k, v, MDB_FIRST); rc == 0; rc = cursor.Get(k, v, MDB_NEXT)) {
        if (out == &values && IsPrinterOwnKey(detail::TrimKey(detail::AsView(k)))) continue;
        out->emplace_back(detail::AsView(k), detail::AsView(v));
      }
      if (rc != MDB_NOTFOUND) return Fail(detail::LmdbError(rc));
    }
  }
  // A new database of them, so that no page of the copy keeps a left-out value. It is
  // a scratch file beside the live one, named as a temporary so that one a killed
  // server left behind is swept at the next start.
  const common::Temporary scratch =
      TRY(common::CreateTemporary(AT_FDCWD, DirectoryOf(db_->path) + "/", "storage-backup.db", 0600));
  ::close(scratch.fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{scratch.path};
  auto copy = TRY(detail::OpenDatabaseFile(scratch.path, detail::FileUse::kScratch));
  RETURN_IF_ERROR(detail::CreateBuckets(*copy));
  {
    auto txn = TRY(detail::Txn::Begin(copy->env, 0));
    for (auto [dbi, entries] : {std::pair{copy->values, &values}, std::pair{copy->metadata, &metadata}}) {
      for (const auto& [key, value] : *entries) {
        MDB_val k = detail::AsVal(key), v = detail::AsVal(value);
        if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
      }
    }
    RETURN_IF_ERROR(txn.Commit());
  }
  return CopyDatabase(copy->env, MDB_CP_COMPACT);
}

Status Storage::Backup(const std::string& path) {
  std::lock_guard lock(writeMu_);
  if (!db_) return Fail(NotOpen());
  if (TRY(IsLiveFile(path, db_->path))) {
    return Fail(kBackupIsLive, "backup destination is the live database");
  }
  const std::string data = TRY(backupImageLocked());
  return common::WriteFileAtomic(path, data, 0600);
}

Result<std::int64_t> Storage::BackupSize() {
  std::lock_guard lock(writeMu_);
  if (!db_) return Fail(NotOpen());
  return static_cast<std::int64_t>(TRY(backupImageLocked()).size());
}

Status Storage::KeepStartCopy() {
  std::string live;
  {
    std::lock_guard lock(writeMu_);
    if (!db_) return Fail(NotOpen());
    live = db_->path;
  }
  const std::string dir = DirectoryOf(live);
  const std::string newest = dir + "/" + std::string(kStartCopyNames[0]);
  const std::string older = dir + "/" + std::string(kStartCopyNames[1]);
  if (::rename(newest.c_str(), older.c_str()) != 0 && errno != ENOENT) {
    return Fail(Errorf(kStorageError, "keep the older start copy: %w", SystemError("rename", newest, errno)));
  }
  return Backup(newest);
}

namespace {

// The checking program sits next to the program that runs the store; binaries that are
// not installed (the tests) use the one in the build tree.
std::string BackupCheckProgram() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const auto beside = std::filesystem::path(std::string(exe, static_cast<std::size_t>(n))).parent_path() /
                        detail::kBackupCheckProgram;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return VARNOD_BACKUP_CHECK_BUILD_PATH;
}

}  // namespace

namespace detail {

Result<BackupContents> CheckInOwnProcess(const std::string& path, CheckMode mode) {
  // A fault or a hang of the checking program refuses the file instead of ending the
  // server. It is a program of its own, not a fork of this one: a fork of a process
  // with threads may start with a lock held (the allocator's, say) that is never freed.
  constexpr int kCheckTimeoutMs = 20000;
  const std::string program = BackupCheckProgram();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("create", "a pipe for the backup check", errno));
  std::vector<std::string> args;
  if (mode == CheckMode::kStore) args.emplace_back(kStoreCheckOption);
  args.push_back(path);
  pid_t pid = 0;
  const int rc =
      childproc::Spawn({.program = program, .args = args, .stdout_fd = fds[1], .stdin_null = true}, pid);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(SystemError("start", "the backup check " + program, rc));
  }
  ::close(fds[1]);
  std::string message;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCheckTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Fail(kInvalidBackup, "invalid storage backup: the check did not finish");
  if (WIFSIGNALED(status)) {
    return Fail(Errorf(kInvalidBackup, "invalid storage backup: the check failed with signal %d",
                       static_cast<int>(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A sanitizer build ends a faulting child with an exit status instead of the signal.
    return Fail(Errorf(kInvalidBackup, "invalid storage backup: the check failed with exit status %d",
                       static_cast<int>(WEXITSTATUS(status))));
  }
  auto result = DecodeCheckResult(message);
  if (!result) return Fail(kStorageError, "the backup check gave a malformed result");
  return std::move(*result);
}

}  // namespace detail

Result<BackupContents> readBackup(const std::string& path) {
  return detail::CheckInOwnProcess(path, detail::CheckMode::kBackup);
}

Status Storage::RestoreBackup(const std::string& path) {
  // The backup is read under the lock too, so that even a restore from the live file
  // sees no write of this process half-way.
  std::lock_guard lock(writeMu_);
  const BackupContents contents = TRY(readBackup(path));
  if (!db_) return Fail(NotOpen());
  return restoreLocked(contents);
}

Status Storage::restoreLocked(const BackupContents& contents) {
  // The new copy is built first and swapped in after the commit, so that readers see
  // the old values or the restored ones and never an empty or half-filled copy. The
  // printer's own keys and its job state keep their live values (or their absence),
  // whatever the backup holds: older backups carry them.
  auto next = std::make_shared<ValueMap>();
  if (auto it = contents.find(std::string(detail::kValuesBucket)); it != contents.end()) {
    for (const auto& [key, text] : it->second) {
      if (KeptThroughRestore(detail::TrimKey(key))) continue;
      next->emplace(key, std::make_shared<const Value>(Value::parse(text)));
    }
  }
  ForEachKeptThroughRestore([&](std::string_view key) {
    if (auto it = committed().find(key); it != committed().end()) next->emplace(it->first, it->second);
  });

  auto txn = TRY(detail::Txn::Begin(db_->env, 0));
  std::vector<std::pair<std::string, std::string>> own;  // the live stored texts
  int read_rc = 0;
  ForEachKeptThroughRestore([&](std::string_view key) {
    MDB_val k = detail::AsVal(key), v;
    const int rc = mdb_get(txn.get(), db_->values, &k, &v);
    if (rc == 0) own.emplace_back(key, detail::AsView(v));
    if (rc != 0 && rc != MDB_NOTFOUND && read_rc == 0) read_rc = rc;
  });
  if (read_rc != 0) return Fail(detail::LmdbError(read_rc));
  for (const auto& [name, entries] : contents) {
    const bool values = name == detail::kValuesBucket;
    const MDB_dbi dbi = values ? db_->values : db_->metadata;
    if (int rc = mdb_drop(txn.get(), dbi, 0); rc != 0) return Fail(detail::LmdbError(rc));
    for (const auto& [key, value] : entries) {
      if (values && KeptThroughRestore(detail::TrimKey(key))) continue;
      MDB_val k = detail::AsVal(key), v = detail::AsVal(value);
      if (int rc = mdb_put(txn.get(), dbi, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
    }
  }
  for (const auto& [key, value] : own) {
    MDB_val k = detail::AsVal(key), v = detail::AsVal(value);
    if (int rc = mdb_put(txn.get(), db_->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
  }
  RETURN_IF_ERROR(txn.Commit());
  publish(std::move(next));
  revision_.fetch_add(1);
  return Ok();
}

// ---- Reset ---------------------------------------------------------------------------------

bool includes(const ResetSelection& selection, std::string_view key, const Dump& defaults) {
  if (selection.Settings) {
    return defaults.contains(key) || IsNozzleAlignmentKey(key) || IsCleanerPositionKey(key) ||
           IsSystemStateKey(key) || key == "z_offset" || key == "rgb_mapping" || key == "merconn_printername" ||
           key.starts_with("pid_") || key.starts_with("enc_") || key.starts_with("_calib_enc_") ||
           key.starts_with("meridan_nozzle_");
  }
  return (selection.NozzleAlignment && IsNozzleAlignmentKey(key)) ||
         (selection.CleanerPositions && IsCleanerPositionKey(key)) ||
         (selection.SystemStates && IsSystemStateKey(key));
}

Status Storage::ResetConfiguration(const ResetSelection& selection, const Dump& defaults) {
  std::lock_guard lock(writeMu_);
  const ValueMap& current = committed();
  std::vector<std::string> remove;
  for (const auto& [key, value] : current) {
    if (includes(selection, key, defaults)) remove.push_back(key);
  }
  struct Write {
    std::string key;
    const Value* value;
    std::string json;
  };
  std::vector<Write> writes;
  for (const auto& [key, value] : defaults) {
    if (!includes(selection, key, defaults)) continue;
    Write w{std::string(detail::TrimKey(key)), &value, {}};
    if (db_) w.json = TRY(Encode(w.key, value));
    writes.push_back(std::move(w));
  }

  auto next = std::make_shared<ValueMap>(current);
  for (const auto& key : remove) next->erase(key);
  for (const auto& w : writes) (*next)[w.key] = std::make_shared<const Value>(*w.value);

  if (db_) {
    auto txn = TRY(detail::Txn::Begin(db_->env, 0));
    for (const auto& key : remove) {
      MDB_val k = detail::AsVal(key);
      const int rc = mdb_del(txn.get(), db_->values, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return Fail(detail::LmdbError(rc));
    }
    for (const auto& w : writes) {
      MDB_val k = detail::AsVal(w.key), v = detail::AsVal(w.json);
      if (int rc = mdb_put(txn.get(), db_->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
    }
    RETURN_IF_ERROR(txn.Commit());
  }
  publish(std::move(next));
  revision_.fetch_add(1);
  return Ok();
}

Status Storage::ResetDatabase(const Dump& defaults) {
  std::lock_guard lock(writeMu_);
  std::vector<std::pair<std::string, std::string>> encoded;
  auto next = std::make_shared<ValueMap>();
  for (const auto& [key, value] : defaults) {
    const std::string k(detail::TrimKey(key));
    encoded.emplace_back(k, TRY(Encode(k, value)));
    (*next)[k] = std::make_shared<const Value>(value);
  }
  for (const std::string_view key : kKeptThroughReset) {
    const auto it = committed().find(key);
    if (it == committed().end() || next->contains(key)) continue;
    encoded.emplace_back(it->first, TRY(Encode(key, *it->second)));
    next->emplace(it->first, it->second);
  }

  if (db_) {
    const std::string live = db_->path;
    const std::string dir = DirectoryOf(live);
    std::string tmpl = dir + "/.storage-reset-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SystemError("create", tmpl, errno));
    const std::string work = tmpl;
    const std::string fresh = work + "/fresh.db";
    const std::string previous = work + "/previous.db";
    bool keep_work = false;
    struct Cleanup {
      const std::string& dir;
      const bool& keep;
      ~Cleanup() {
        std::error_code ec;
        if (!keep) std::filesystem::remove_all(dir, ec);
      }
    } cleanup{work, keep_work};

    // The fresh database is complete and closed before the live one is touched.
    {
      auto fresh_db = TRY(detail::OpenDatabaseFile(fresh));
      RETURN_IF_ERROR(detail::CreateBuckets(*fresh_db));
      auto txn = TRY(detail::Txn::Begin(fresh_db->env, 0));
      static constexpr char kFlag = '\x01';
      MDB_val mk = detail::AsVal(detail::kMigratedKey), mv = detail::AsVal(std::string_view(&kFlag, 1));
      if (int rc = mdb_put(txn.get(), fresh_db->metadata, &mk, &mv, 0); rc != 0) return Fail(detail::LmdbError(rc));
      for (const auto& [key, json] : encoded) {
        MDB_val k = detail::AsVal(key), v = detail::AsVal(json);
        if (int rc = mdb_put(txn.get(), fresh_db->values, &k, &v, 0); rc != 0) return Fail(detail::LmdbError(rc));
      }
      RETURN_IF_ERROR(txn.Commit());
    }

    auto reopen = [&]() -> Status {
      auto db = TRY(detail::OpenDatabaseFile(live));
      RETURN_IF_ERROR(detail::CreateBuckets(*db));
      db_ = std::move(db);
      return Ok();
    };
    auto errno_error = [](std::string_view op, const std::string& from, const std::string& to) {
      return Errorf(kStorageError, "%s %s %s: %s", op, from, to, std::strerror(errno));
    };
    auto rollback = [&](const Error& cause) -> Status {
      if (rename_(previous.c_str(), live.c_str()) != 0) {
        keep_work = true;
        return Fail(Errorf(kStorageError, "reset failed: %v; rollback failed: %v; previous database remains at %s",
                           cause, errno_error("rename", previous, live), previous));
      }
      if (auto st = reopen(); !st) {
        return Fail(Errorf(kStorageError, "reset failed: %v; reopen database: %w", cause, st.error()));
      }
      return Fail(cause);
    };

    closeLocked();
    if (rename_(live.c_str(), previous.c_str()) != 0) {
      const Error moved = errno_error("rename", live, previous);
      if (auto st = reopen(); !st) {
        return Fail(Errorf(kStorageError, "reset failed: %v; reopen database: %w", moved, st.error()));
      }
      return Fail(moved);
    }
    if (rename_(fresh.c_str(), live.c_str()) != 0) return rollback(errno_error("rename", fresh, live));
    if (auto st = reopen(); !st) return rollback(st.error());
    // The swap must survive a power cut, or later writes would land in a file that the
    // next start no longer finds.
    if (auto st = common::SyncDirectory(dir); !st) {
      detail::LogLine(common::Sprintf("store: %s", st.error()));
    }
  }

  publish(std::move(next));
  revision_.fetch_add(1);
  return Ok();
}

// ---- Signature -------------------------------------------------------------------------------

std::string Storage::GetEssentialValuesSignature() const {
  Value list = Value::array();
  auto th0 = GetToolhead0InvertedState();
  list.push_back(th0 ? Value(*th0) : Value(0));
  auto speed = GetSpeedModeState();
  list.push_back(speed ? Value(static_cast<std::uint64_t>(speed->value)) : Value(0));
  auto fast = GetFastSwitchState();
  list.push_back(fast ? Value(*fast) : Value(0));
  return Sha256Hex(list.dump());
}

}  // namespace varnod::storage

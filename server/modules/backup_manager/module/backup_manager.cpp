/*
 * Serves the HTTP routes that create, list and restore backup sets, measure their size and reset
 * user data. A set is the group of files in one directory whose names carry the same date; there
 * is no index, so discoverBackups rebuilds the sets from the file names. Settings are handled
 * through the shared storage in this process, while materials, print lists and the event log are
 * reached through clients of their modules. Each handler takes mu_ before it touches files or
 * clients, so the operations run one at a time. Start must store the environment before a route
 * can run.
 */
#include "server/modules/backup_manager/module/backup_manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/printguard/print_guard.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/backup_manager/module/archive_checks.h"
#include "server/modules/fs_rw/module/fs_rw.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/settings/module/settings.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::modules::backup_manager {

namespace {

namespace fs = std::filesystem;

// A backup file is named prefix + date + extension, such as "storage-05-03-2024_14-07-09.bak". The
// word is the key of the part in BackupSets and must match the words in kRestoreOrder.
struct Kind {
  const char* word;
  const char* prefix;
  const char* extension;
};
// createBackup picks the entries by position (0 storage, 1 materials, 2 printlists), so the order
// must stay.
constexpr std::array<Kind, 3> kKinds = {{{"storage", "storage-", ".bak"},
                                         {"materials", "materials-", ".zip"},
                                         {"printlists", "printlists-", ".zip"}}};

common::Error BadRequest(const std::string& text) { return requests::RequestError{400, text, {}, nullptr}.ToError(); }

common::Error SysError(const std::string& what, const std::string& path, int err) {
  return common::Error(kBackupError, common::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}


// The module clients, each one GenericRequest at the port bound when first used.
// The material module takes backups, restores and resets only from the server's own
// modules: each request carries the process's private token.
class httpMaterials : public materialClient {
 public:
  httpMaterials(int port, std::string token) : client_{port}, token_(std::move(token)) {}
  common::Status BackupAll(const std::string& path) override { return client_.BackupAll(path, token_); }
  common::Status LoadBackup(const std::string& path) override { return client_.LoadBackup(path, token_); }
  common::Status ResetAll() override { return client_.ResetAll(token_); }

 private:
  material_profiles::MaterialProfilesApiClient client_;
  std::string token_;
};

class httpPrintlists : public printlistClient {
 public:
  // The print lists take backups, restores and resets only with the server's private token.
  httpPrintlists(int port, std::string token) : client_{port}, token_(std::move(token)) {}
  common::Status BackupAll(const std::string& path) override { return client_.BackupAll(path, token_); }
  common::Result<std::int64_t> CalculateSpace() override { return client_.CalculateSpace(); }
  common::Status LoadAll(const std::string& path) override { return client_.LoadAll(path, token_); }
  common::Status ResetAll() override { return client_.ResetAll(token_); }

 private:
  printlist::PrintlistApiClient client_;
  std::string token_;
};

class httpEventLog : public eventLogClient {
 public:
  httpEventLog(int port, std::string token) : client_{port, std::move(token)} {}
  common::Status Drop() override { return client_.Drop(); }

 private:
  logger::LoggerApiClient client_;
};

// The failure of a step after others were done: the manager's own envelope, so that its
// message, which tells what was done, reaches the caller, with the code and the hops of
// the failing owner. A failure of the first step keeps the owner's envelope as it is.
common::Error PartlyDone(const std::string& message, const common::Error& cause) {
  // The cast keeps the other fields of the owner's envelope; just the message is replaced.
  requests::RequestError envelope = requests::CastToRequestError(cause);
  envelope.Message = message;
  // Raised as every failure of the manager is: HTTP 500, the owner's code in the body.
  return common::Error::Make(kBackupError, message, envelope.ToError(), nullptr, "", {});
}

// The failing owner's own words.
std::string CauseText(const common::Error& cause) { return requests::CastToRequestError(cause).Message; }

// Compares text, so both paths should be canonical. The added slash keeps "/media/usb2" from
// counting as below "/media/usb", and a `dir` written with a slash at its end still matches the
// directory itself. An empty `dir` becomes "/" and matches every absolute path.
bool Under(const std::string& path, const std::string& dir) {
  const std::string d = dir.ends_with('/') ? dir : dir + "/";
  return path == dir || path == d.substr(0, d.size() - 1) || path.starts_with(d);
}

// In the zone the printer is set to now, which may have changed since the server started.
std::string DateText(common::Clock::WallTime now) {
  const common::CivilTime t = common::LocalCivilTime(now);
  // The 19 characters, such as "05-03-2024_14-07-09", are the longer form that ParseBackupDate
  // reads; the two must change together.
  return common::Sprintf("%02d-%02d-%04d_%02d-%02d-%02d", t.day, t.month, t.year, t.hour, t.minute, t.second);
}

// A temporary directory that is removed with all it holds when it goes out of scope.
class TempDir {
 public:
  static common::Result<TempDir> In(const std::string& dir) {
    // mkdtemp replaces the X's in place, so it needs a writable string. The leading dot matches no
    // prefix in kKinds, so discoverBackups passes such a directory over.
    std::string tmpl = (fs::path(dir) / ".backup-set-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return common::Fail(SysError("create", tmpl, errno));
    return TempDir(tmpl);
  }
  // The source is left with an empty path, which keeps its destructor from removing the directory
  // the new object now owns.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The bytes of the regular files below `dir`; a missing directory holds none.
common::Result<std::int64_t> RegularFileBytes(const std::string& dir) {
  std::error_code ec;
  // symlink_status does not follow a link at `dir`.
  if (!fs::exists(fs::symlink_status(dir, ec))) return 0;
  std::int64_t total = 0;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return common::Fail(kBackupError, common::Sprintf("walk %s: %s", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return common::Fail(kBackupError, common::Sprintf("walk %s: %s", dir, ec.message()));
    // The entry's own status is taken, so symbolic links add nothing to the total.
    const fs::file_status st = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(st)) total += static_cast<std::int64_t>(it->file_size(ec));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; without
  // this test a partial total would pass as the whole.
  if (ec) return common::Fail(kBackupError, common::Sprintf("walk %s: %s", dir, ec.message()));
  return total;
}

webengine::FieldRule Rule(const char* name, webengine::JsonType type, bool required = false) {
  webengine::FieldRule r;
  r.name = name;
  r.type = type;
  r.required = required;
  return r;
}

}  // namespace

// Accepts "DD-MM-YYYY" or "DD-MM-YYYY_HH-MM-SS" as local time and gives seconds since the epoch,
// or nothing for other text. A date without a time counts as midnight.
std::optional<std::int64_t> ParseBackupDate(const std::string& text) {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    // Checked before reading, so a field that would run past the end fails instead of reading
    // beyond the text.
    if (at + n > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  // The length test comes first because text[2] and text[5] are read directly.
  const bool date = text.size() >= 10 && digits(0, 2, day) && text[2] == '-' && digits(3, 2, month) && text[5] == '-' &&
                    digits(6, 4, year);
  if (!date) return std::nullopt;
  // 10 characters of date, "_" and 8 of time make 19.
  if (text.size() == 19) {
    if (text[10] != '_' || !digits(11, 2, hour) || text[13] != '-' || !digits(14, 2, minute) || text[16] != '-' ||
        !digits(17, 2, second)) {
      return std::nullopt;
    }
  } else if (text.size() != 10) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_mday = day;
  // std::tm counts months from 0 and years from 1900: March 2024 is tm_mon 2 and tm_year 124.
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime find out whether summer time applies on that day.
  tm.tm_isdst = -1;
  const std::tm asked = tm;
  const std::time_t t = std::mktime(&tm);
  // mktime moves an impossible date (31 February) or time to a real one.
  if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_year != asked.tm_year || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// Groups the files by the date text of their names, then by kind word: "materials-05-03-2024.zip"
// becomes sets["05-03-2024"]["materials"]. Names that fit no kind are ignored, while a failure to
// read the directory or an entry ends the scan with an error.
common::Result<BackupSets> discoverBackups(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return common::Fail(SysError("open", dir, errno));
  BackupSets sets;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(d.get())) {
    const std::string name = entry->d_name;
    for (const Kind& kind : kKinds) {
      const std::string prefix = kind.prefix;
      const std::string ext = kind.extension;
      // The length test leaves at least one character for the date and keeps prefix and extension
      // from overlapping: "storage-.bak" (8 + 4 characters) is skipped.
      if (name.size() <= prefix.size() + ext.size() || !name.starts_with(prefix) || !name.ends_with(ext)) continue;
      const std::string date = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
      if (!ParseBackupDate(date)) continue;
      const std::string path = (fs::path(dir) / name).string();
      struct stat st {};
      // lstat looks at the entry itself, so a link with a backup's name is refused below even when
      // it points to a regular file.
      if (::lstat(path.c_str(), &st) != 0) return common::Fail(SysError("stat", path, errno));
      if (!S_ISREG(st.st_mode)) return common::Fail(common::Errorf(kBackupError, "backup %q is not a regular file", name));
      sets[date][kind.word] = path;
    }
    // The calls in the loop body may have set errno, which would look like a read error after the
    // last entry.
    errno = 0;
  }
  if (errno != 0) return common::Fail(SysError("read", dir, errno));
  return sets;
}

// Fills in what the options leave unset: the system clock, the sync program and the two archive
// checks. The rest of the class can then call them without testing for null.
BackupManager::BackupManager(BackupManagerOptions options) : opts_(std::move(options)) {
  if (opts_.clock == nullptr) opts_.clock = &common::SystemClock();
  if (!opts_.sync) {
    opts_.sync = []() -> common::Status {
      if (fs_rw::RunSyncProgram()) return common::Ok();
      return common::Fail(kBackupError, "sync did not finish successfully");
    };
  }
  if (!opts_.validateMaterials) opts_.validateMaterials = material_profiles::ValidateBackupFile;
  if (!opts_.validatePrintlists) opts_.validatePrintlists = ValidatePrintlistsArchive;
}

BackupManager::~BackupManager() {
  // The engine exists only once Start has run.
  if (engine_.engine) engine_.engine->Close();
}

// Makes each client on first use and keeps it, together with the port found then; a client already
// in place is left alone. The token comes from env_, so Start must have run, and the handlers call
// this with mu_ held.
void BackupManager::clients() {
  if (!materials_) {
    materials_ = std::make_unique<httpMaterials>(modframe::ResolveModule("material-profiles"), env_.Communication.PrivateCommsToken);
  }
  if (!printlists_) printlists_ = std::make_unique<httpPrintlists>(modframe::ResolveModule("printlist"), env_.Communication.PrivateCommsToken);
  if (!eventLog_) eventLog_ = std::make_unique<httpEventLog>(modframe::ResolveModule("logger"), env_.Communication.PrivateCommsToken);
}

// Gives the canonical form of `path` if it lies below the media directory or a current USB mount.
// Malformed text fails with 400, and a path that is not allowed with 403. Callers go on with the
// returned path, not with the text they were given.
common::Result<std::string> BackupManager::location(const std::string& path) const {
  const common::Error refused = requests::RequestError{403, "Path is not allowed: " + path, {}, nullptr}.ToError();
  if (path.empty() || path.front() != '/') return common::Fail(refused);
  // The text is checked before it is resolved against the file system.
  if (auto plain = pathutil::CheckPathText(path); !plain) {
    return common::Fail(requests::RequestError{400, plain.error().Message(), {}, nullptr}.ToError());
  }
  auto canonical = pathutil::CanonicalPath(path, true);
  if (!canonical || !pathutil::DravserverPathUtil(env_).IsAllowedPath(path)) return common::Fail(refused);
  if (Under(*canonical, env_.Storage.MediaPath)) return *canonical;
  const usb_mounter::UsbMounterApiClient usb{modframe::ResolveModule(usb_mounter::kName)};
  // A failure to get the mounts is not reported on its own: no mount can match then, and the path
  // is refused.
  if (auto mounts = usb.GetMounts(); mounts) {
    for (const auto& m : mounts->mounts) {
      // An empty mountpoint has to be skipped, as Under would take it for "/" and accept every
      // path.
      if (!m.mountpoint.empty() && Under(*canonical, m.mountpoint)) return *canonical;
    }
  }
  return common::Fail(refused);
}

// Works in two stages: the chosen parts are written into a temporary directory inside the
// destination, and are renamed into place after the last one has succeeded. A part that fails
// therefore leaves none of the new files under its final name, and the temporary directory removes
// itself on return.
common::Result<Result> BackupManager::createBackup(const BackupRequest& request) {
  std::string dest = request.path;
  // For text of blanks alone, find_first_not_of gives npos and the erase empties the string; the
  // next line then erases from npos + 1 = 0, which is harmless.
  dest.erase(0, dest.find_first_not_of(" \t\r\n\v\f"));
  dest.erase(dest.find_last_not_of(" \t\r\n\v\f") + 1);
  if (dest.empty()) return common::Fail(kBackupError, "backup path is empty");
  dest = TRY(location(dest));
  // The directory has to exist before fs::canonical and mkdtemp are used on it below.
  if (auto made = common::CreateDirectoriesDurably(dest, 0777); !made) {
    return common::Fail(made.error().AsKind(kBackupError));
  }
  ::chmod(dest.c_str(), 0755);
  std::error_code ec;

  if (request.materials) {
    const std::string materials = (fs::path(root_) / "materials").string();
    if (fs::exists(materials, ec)) {
      const fs::path real_dest = fs::canonical(dest, ec);
      if (ec) return common::Fail(kBackupError, common::Sprintf("resolve %s: %s", dest, ec.message()));
      const fs::path real_materials = fs::canonical(materials, ec);
      if (ec) return common::Fail(kBackupError, common::Sprintf("resolve %s: %s", materials, ec.message()));
      // With materials in /data/materials, a destination /data/materials/x gives "x" and is
      // refused, as is the directory itself, which gives "."; /data/usb gives "../usb" and passes.
      // Both sides are canonical first, so a link cannot hide that one lies in the other.
      const std::string rel = real_dest.lexically_relative(real_materials).string();
      if (rel != ".." && !rel.starts_with("../")) {
        return common::Fail(kBackupError, "backup destination cannot be inside the materials directory");
      }
    }
  }

  // Taken once for all parts: the shared date is what makes them one set.
  const std::string date = DateText(opts_.clock->WallNow());
  // Made inside `dest`, so that the renames below stay within one file system, where rename moves
  // a file without copying it.
  const TempDir tmp = TRY(TempDir::In(dest));
  std::vector<std::pair<std::string, std::string>> written;  // file name, temporary path
  const auto part = [&](bool wanted, const Kind& kind, const std::function<common::Status(const std::string&)>& write) -> common::Status {
    if (!wanted) return common::Ok();
    const std::string name = std::string(kind.prefix) + date + kind.extension;
    const std::string path = (fs::path(tmp.path()) / name).string();
    // The owner of the data writes straight to this path; the name is noted for the rename only
    // after success.
    if (auto st = write(path); !st) return common::Fail(common::Errorf(kBackupError, "create %s: %w", name, st.error()));
    written.emplace_back(name, path);
    return common::Ok();
  };
  RETURN_IF_ERROR(part(request.settings, kKinds[0], [](const std::string& p) { return storage::SharedStorage().Backup(p); }));
  RETURN_IF_ERROR(part(request.materials, kKinds[1], [this](const std::string& p) { return materials_->BackupAll(p); }));
  RETURN_IF_ERROR(part(request.printlists, kKinds[2], [this](const std::string& p) { return printlists_->BackupAll(p); }));

  Result result;
  // No part is renamed until every chosen one has been written.
  for (const auto& [name, from] : written) {
    const std::string to = (fs::path(dest) / name).string();
    if (::rename(from.c_str(), to.c_str()) != 0) return common::Fail(SysError("rename", from, errno));
    result.files.push_back(to);
  }
  // Success is reported only after the flush; if it fails, the renamed files stay where they are.
  if (auto st = opts_.sync(); !st) return common::Fail(common::Errorf(kBackupError, "sync backup files: %w", st.error()));
  return result;
}

// Finds the set, checks all its files, and only then loads them one after another. On failure
// `bad_request` tells the caller whether the request or the set was at fault (true) or the
// location or a restore step (false).
common::Result<Result> BackupManager::restore(const std::string& path, const std::string& date, bool& bad_request) {
  bad_request = false;
  const std::string dir = TRY(location(path));
  // Set after location, whose errors already carry their own 400 or 403. From here to the end of
  // the checks, a failure is answered with 400.
  bad_request = true;
  const BackupSets sets = TRY(discoverBackups(dir));
  // The date is matched as text, so "05-03-2024" does not find a set named "05-03-2024_00-00-00".
  auto set = sets.find(date);
  if (set == sets.end()) return common::Fail(common::Errorf(kBackupError, "no backup found for date %q", date));
  const auto file = [&](const char* kind) -> const std::string* {
    auto it = set->second.find(kind);
    return it == set->second.end() ? nullptr : &it->second;
  };
  if (const auto* f = file("storage")) {
    // Reads the settings backup just to see that it can be read; the restore itself is the last
    // step below.
    if (auto st = storage::readBackup(*f); !st) return common::Fail(st.error());
  }
  if (const auto* f = file("printlists")) RETURN_IF_ERROR(opts_.validatePrintlists(*f));
  if (const auto* f = file("materials")) RETURN_IF_ERROR(opts_.validateMaterials(*f));
  // The checks are over and data is about to change, so later failures keep their own error.
  bad_request = false;

  Result result;
  const auto step = [&](const char* kind, const std::function<common::Status(const std::string&)>& load) -> common::Status {
    const std::string* f = file(kind);
    // A set need not hold every part; a missing one is passed over and does not appear in the
    // result.
    if (f == nullptr) return common::Ok();
    if (auto st = load(*f); !st) {
      // Nothing has been restored yet, so the owner's error is wrapped. Otherwise the message
      // lists the files already restored, which ReadPartialRestore later takes apart.
      if (result.files.empty()) {
        return common::Fail(common::Errorf(kBackupError, "restore %s (completed: []): %w", kind, st.error()));
      }
      return common::Fail(PartlyDone(PartialRestoreMessage(kind, result.files, CauseText(st.error())), st.error()));
    }
    result.files.push_back(*f);
    return common::Ok();
  };
  // The order must equal kRestoreOrder: PartialRestore::Restored concludes from the failed part
  // alone which parts came before it.
  RETURN_IF_ERROR(step("materials", [this](const std::string& f) { return materials_->LoadBackup(f); }));
  RETURN_IF_ERROR(step("printlists", [this](const std::string& f) { return printlists_->LoadAll(f); }));
  RETURN_IF_ERROR(step("storage", [](const std::string& f) { return storage::SharedStorage().RestoreBackup(f); }));
  if (auto st = opts_.sync(); !st) {
    // Starts with kSyncRestoredHead, which ReadPartialRestore turns into an empty `failed`,
    // meaning that all parts were restored.
    return common::Fail(common::Errorf(kBackupError, "%s%w", std::string(kSyncRestoredHead), st.error()));
  }
  return result;
}

// Asks the storage for the settings, counts the material files on disk and asks the print-list
// module for its share. If one of the three fails, no figures are returned.
common::Result<Space> BackupManager::calculateSpace() {
  Space space;
  space.settings = TRY(storage::SharedStorage().BackupSize());
  space.materials = TRY(RegularFileBytes((fs::path(root_) / "materials").string()));
  space.printlists = TRY(printlists_->CalculateSpace());
  return space;
}

// Resets the storage groups first in one call, then materials, print lists and the event log,
// stopping at the first failure. `completed` grows along the way, so an error can tell what was
// already reset.
common::Result<ResetResult> BackupManager::resetSelected(const ResetRequest& r) {
  ResetResult result;
  const auto fail = [&](const common::Error& e) {
    // An empty list means that the failing step was the first, and the owner's error is wrapped.
    // If materials fail after the nozzle alignment was reset, the message begins "reset failed
    // (completed: [nozzleAlignment]): ".
    if (result.completed.empty()) return common::Fail(common::Errorf(kBackupError, "reset failed (completed: []): %w", e));
    return common::Fail(PartlyDone(PartialResetMessage(result.completed, CauseText(e)), e));
  };
  if (r.settings || r.nozzleAlignment || r.cleanerPositions || r.systemStates) {
    const storage::Dump defaults = settings::FactoryDefaults(env_);
    // `settings` takes precedence over the three narrower groups and resets the whole database;
    // the leading false stands in the settings position of the narrower call.
    const common::Status st =
        r.settings ? storage::SharedStorage().ResetDatabase(defaults)
                   : storage::SharedStorage().ResetConfiguration({false, r.nozzleAlignment, r.cleanerPositions, r.systemStates}, defaults);
    if (!st) return fail(st.error());
    if (r.settings) result.completed.push_back("settings");
    // A full settings reset covers the other three, so {"settings": true} alone reports four
    // words.
    if (r.settings || r.nozzleAlignment) result.completed.push_back("nozzleAlignment");
    if (r.settings || r.cleanerPositions) result.completed.push_back("cleanerPositions");
    if (r.settings || r.systemStates) result.completed.push_back("systemStates");
    result.restartRequired = true;
  }
  // Runs one reset if it is wanted and records its name only after success, so a failing group is
  // never listed as completed.
  const auto group = [&](bool wanted, const char* name, const std::function<common::Status()>& reset) -> common::Status {
    if (!wanted) return common::Ok();
    if (auto st = reset(); !st) return fail(st.error());
    result.completed.push_back(name);
    return common::Ok();
  };
  RETURN_IF_ERROR(group(r.materials, "materials", [this] { return materials_->ResetAll(); }));
  RETURN_IF_ERROR(group(r.printlists, "printlists", [this] { return printlists_->ResetAll(); }));
  RETURN_IF_ERROR(group(r.eventLog, "eventLog", [this] { return eventLog_->Drop(); }));
  return result;
}

// Stores the environment, registers the routes and then serves them. The environment comes first
// because the handlers read env_ and root_ through `this`.
void BackupManager::Start(int port, env::Environment env) {
  env_ = std::move(env);
  root_ = env_.Storage.PersistantPath;
  engine_ = webengine::NewModuleEngine(kModuleName);
  using webengine::Docs;
  using webengine::JsonType;
  auto r = engine_.docs->Routes();

  // Files are written by their owners straight into the destination directory; no
  // route receives a file in its body.
  r.POST("/backup", [this](webengine::Context& c) {
    // The older keys are type-checked here as well, since from_json still reads them.
    auto body = c.BindJSONOrReply({Rule("path", JsonType::kString, true), Rule("settings", JsonType::kBool),
                                   Rule("materials", JsonType::kBool), Rule("printlists", JsonType::kBool),
                                   Rule("storage", JsonType::kBool), Rule("materialProfiles", JsonType::kBool),
                                   Rule("profiles", JsonType::kBool)});
    if (!body) return;
    const BackupRequest request = body->get<BackupRequest>();
    if (!request.settings && !request.materials && !request.printlists) return c.Error(BadRequest(kSelectBackupEntry));
    // Held until the reply is made, so a restore or reset cannot change data while a backup is
    // being written.
    std::lock_guard lock(mu_);
    // Asked only once the lock is held: the wait for another operation may be long, and a print
    // may have started meanwhile.
    if (!printguard::Allow(c)) return;
    clients();
    auto result = createBackup(request);
    if (!result) return c.Error(result.error());
    c.JSON(200, *result);
  }, Docs::Doc("Creates a backup set (BackupRequest -> Result)", {{200, "Result"}, {400, "bad request"}, {403, "not on removable media"}, {409, "printing"}}));

  r.PUT("/backup", [this](webengine::Context& c) {
    auto body = c.BindJSONOrReply({Rule("path", JsonType::kString, true), Rule("date", JsonType::kString, true)});
    if (!body) return;
    const LoadRequest request = body->get<LoadRequest>();
    std::lock_guard lock(mu_);
    if (!printguard::Allow(c)) return;
    clients();
    bool bad_request = false;
    auto result = restore(request.path, request.date, bad_request);
    // Problems found while looking up or checking the set become a 400 with the same text; other
    // errors pass through unchanged.
    if (!result) return c.Error(bad_request ? BadRequest(result.error().Message()) : result.error());
    c.JSON(200, *result);
  }, Docs::Doc("Restores a backup set (LoadRequest -> Result)", {{200, "Result"}, {400, "bad request"}, {403, "not on removable media"}, {409, "printing"}}));

  r.GET("/list_backups", [this](webengine::Context& c) {
    const std::optional<std::string> path = c.Query("path");
    if (!path || path->empty()) return c.Error(BadRequest("query parameter \"path\" is required"));
    // Listing changes nothing, so it needs neither the print guard nor the module clients, but it
    // waits for a running backup or restore.
    std::lock_guard lock(mu_);
    auto dir = location(*path);
    if (!dir) return c.Error(dir.error());
    auto sets = discoverBackups(*dir);
    if (!sets) return c.Error(BadRequest(sets.error().Message()));
    std::vector<std::pair<std::int64_t, Backup>> found;
    for (const auto& [date, kinds] : *sets) {
      found.push_back({ParseBackupDate(date).value_or(0),
                       Backup{date, kinds.contains("storage"), kinds.contains("materials"), kinds.contains("printlists")}});
    }
    // Sorted by time, not by text: "02-01-2025" is newer than "31-12-2024" although it sorts
    // before it as text. Sets of equal time, such as "05-03-2024" and "05-03-2024_00-00-00", keep
    // the order they were found in.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Backup> list;
    for (auto& [t, b] : found) list.push_back(std::move(b));
    c.JSON(200, list);
  }, Docs::Doc("The backup sets of a directory, newest first (ListRequest -> []Backup)", {{200, "[]Backup"}, {400, "bad request"}}));

  r.GET("/calculateSpace", [this](webengine::Context& c) {
    std::lock_guard lock(mu_);
    clients();
    auto space = calculateSpace();
    if (!space) return c.Error(space.error());
    c.JSON(200, *space);
  }, Docs::Doc("Bytes each part would take (Space)", {{200, "Space"}}));

  r.POST("/reset", [this](webengine::Context& c) {
    // No field rules are given, so a value of the wrong type shows up as an exception in the
    // conversion below and is answered with 400.
    auto body = c.BindJSONOrReply();
    if (!body) return;
    ResetRequest request;
    try {
      request = body->get<ResetRequest>();
    } catch (const std::exception& e) {
      return c.Error(BadRequest(e.what()));
    }
    // Refused before the lock is taken, so an empty request does not wait for a running operation.
    if (!request.Any()) return c.Error(BadRequest(kSelectResetCategory));
    std::lock_guard lock(mu_);
    if (!printguard::Allow(c)) return;
    clients();
    auto result = resetSelected(request);
    if (!result) return c.Error(result.error());
    c.JSON(200, *result);
  }, Docs::Doc("Resets groups of user data (ResetRequest -> ResetResult)", {{200, "ResetResult"}, {400, "bad request"}, {409, "printing"}}));

  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  // Comes after the routes and the schema are complete. A failure to serve is logged, and Start
  // returns without reporting it.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", kModuleName, st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<BackupManager>(); }

}  // namespace varnod::modules::backup_manager

// The job file during a print: the USB drive that holds it is watched, a read that fails
// or a file that ends too early is a lost file, and a replacement with the job's
// checksum lets the print go on at the same line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/power_restore/models/job_reference.h"

namespace varnod::modules::gcode_player::playback {

using common::Sprintf;
using modframe::LogLine;

namespace {

// The drive is asked about at most this often, however fast lines are played.
constexpr auto kMountCheckInterval = std::chrono::seconds(1);
// Consecutive checks without the mount point that make the drive gone: one miss may be
// the mounter's own moment of rescanning.
constexpr int kMissesForLoss = 2;

constexpr char kSpace[] = " \t\n\v\f\r";

common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool PathWithin(const std::string& base, const std::string& target) {
  namespace fs = std::filesystem;
  const fs::path b = fs::path(base).lexically_normal(), t = fs::path(target).lexically_normal();
  // One absolute and one relative path have no relation.
  if (b.is_absolute() != t.is_absolute()) return false;
  const std::string rel = t.lexically_relative(b).generic_string();
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

std::string FileLostEventData(const std::string& path, const std::string& reason) {
  const std::string base = BaseName(path);
  if (path.empty() || base == "." || base == "/") return reason;
  return common::Json{{"file", base}, {"reason", reason}}.dump();
}

std::string GCodePlayback::path() const {
  std::lock_guard lock(fileMu_);
  return Path;
}

void GCodePlayback::setPath(std::string path) {
  std::lock_guard lock(fileMu_);
  Path = std::move(path);
}

std::string GCodePlayback::FailedFilePath() const {
  std::lock_guard lock(fileMu_);
  return fileLostPath_;
}

void GCodePlayback::LogFileLostEvent(const std::string& path, const std::string& reason) {
  if (auto st = services_.AddEvent(kFileLostEvent, FileLostEventData(path, reason)); !st) {
    LogLine(Sprintf("[PLBK] cannot log the file loss event: %v", st.error()));
  }
}

common::Result<std::string> GCodePlayback::findUSBMount(const std::string& path) {
  const usb_mounter::UsbMounts mounts = TRY(services_.UsbMounts());
  std::string best;
  for (const auto& m : mounts.mounts) {
    if (!m.mountpoint.empty() && PathWithin(m.mountpoint, path) && m.mountpoint.size() > best.size()) {
      best = m.mountpoint;
    }
  }
  return best;
}

void GCodePlayback::setUSBMount(std::string mount) {
  std::lock_guard lock(mountMu_);
  usbMount_ = std::move(mount);
  usbMisses_ = 0;
  lastMountCheck_.reset();
}

bool GCodePlayback::checkUSBMount() {
  std::string mount;
  {
    std::lock_guard lock(mountMu_);
    if (usbMount_.empty()) return false;
    const auto now = lib_->Clock->Now();
    if (lastMountCheck_ && now - *lastMountCheck_ < kMountCheckInterval) return false;
    lastMountCheck_ = now;
    mount = usbMount_;
  }
  // The mounter is asked outside the lock: a replacement request must not wait for it.
  auto mounts = services_.UsbMounts();
  std::lock_guard lock(mountMu_);
  // A mounter that fails or knows of no drive at all counts as the drive being there:
  // a print is not paused for the mounter's own trouble.
  if (!mounts || mounts->mounts.empty()) {
    usbMisses_ = 0;
    return false;
  }
  for (const auto& m : mounts->mounts) {
    if (m.mountpoint == mount) {
      usbMisses_ = 0;
      return false;
    }
  }
  if (++usbMisses_ < kMissesForLoss) return false;
  return markFileUnavailable(kReasonUsbGone);
}

bool GCodePlayback::fileLinesMissing() const {
  if (metadata_.LinesTotal <= 0) return false;
  auto read = lib_->FsStreamer.GetCurrentLine(creds_.ID);
  return read && static_cast<std::int64_t>(*read) < metadata_.LinesTotal;
}

bool GCodePlayback::handleFileUnavailable(const common::Error& err) {
  const auto* detail = err.As<requests::RequestErrorDetail>();
  if (detail == nullptr) return false;
  switch (detail->value.InitialCode) {
    case 410:
      return fileLinesMissing() && markFileUnavailable(kReasonEndedEarly);
    case 500:
      return markFileUnavailable(detail->value.Message.empty() ? err.Message() : detail->value.Message);
    default:
      return false;
  }
}

bool GCodePlayback::markFileUnavailable(const std::string& reason) {
  bool clear = false;
  // One loss, one event: a second detection of the same loss changes nothing.
  if (!fileLost_.compare_exchange_strong(clear, true)) return true;
  LogLine(Sprintf("[PLBK] file is unavailable: %s", reason));
  std::string lost;
  {
    std::lock_guard lock(fileMu_);
    fileLostPath_ = Path;
    lost = Path;
  }
  SetTextExplanation(kFileUnavailableText);
  isPendingPause_ = true;
  std::lock_guard lock(lossEventMu_);
  if (lossEvent_.joinable()) lossEvent_.join();
  lossEvent_ = common::StartThread("file-lost-event", [this, lost, reason] { LogFileLostEvent(lost, reason); });
  return true;
}

common::Status GCodePlayback::RetryFile(const std::string& requested) {
  std::lock_guard retry(retryMu_);
  if (!IsFileLost()) return common::Fail(Refusal(400, kNotWaitingForFile));
  std::string candidate = Trimmed(requested);
  if (candidate.empty()) candidate = FailedFilePath();

  // Outside the streamer's roots nothing is told about the path, not even whether it
  // exists.
  if (services_.PathAllowed && !services_.PathAllowed(candidate)) {
    return common::Fail(Refusal(403, "Path is not valid"));
  }
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) {
    return common::Fail(Refusal(404, Sprintf("stat %s: %s", candidate, std::strerror(errno))));
  }
  if (S_ISDIR(st.st_mode)) return common::Fail(Refusal(404, kPathIsDirectory));

  bool job_on_usb = false;
  {
    std::lock_guard lock(mountMu_);
    job_on_usb = !usbMount_.empty();
  }
  std::string mount;
  if (auto found = findUSBMount(candidate); !found) {
    LogLine(Sprintf("[PLBK] cannot check the replacement file mount: %v", found.error()));
  } else {
    mount = *found;
    if (job_on_usb && mount.empty()) {
      LogLine(Sprintf("[PLBK] replacement file is not on a mounted USB drive: %s", candidate));
      return common::Fail(Refusal(404, kNotOnUsbDrive));
    }
  }

  std::string expected;
  {
    std::lock_guard lock(fileMu_);
    expected = sourceChecksum_;
  }
  if (expected.empty()) {
    LogLine("[PLBK] cannot verify the replacement file: source checksum is unavailable");
    return common::Fail(Refusal(500, kCannotVerify));
  }
  auto checksum = services_.Checksum(candidate);
  // Reading a large file takes minutes: a cancel asked meanwhile wins over whatever the
  // file turned out to be, and nothing resumes the print it ends.
  if (!IsFileLost()) return common::Fail(Refusal(400, kNotWaitingForFile));
  if (!checksum) return common::Fail(Refusal(500, checksum.error().Message()));
  if (*checksum != expected) return common::Fail(Refusal(409, kChecksumMismatch));

  RETURN_IF_ERROR(lib_->FsStreamer.ReattachFile(creds_, candidate));
  setPath(candidate);
  setUSBMount(mount);
  LogLine(Sprintf("[PLBK] file retry accepted: %s (mount=%q)", candidate, mount));
  storage::Storage& store = services_.Store != nullptr ? *services_.Store : storage::SharedStorage();
  movePrintRecord(candidate);
  if (auto saved = store.SetLastPrintPath(candidate); !saved) {
    LogLine(Sprintf("[PLBK] cannot save the recovered print path: %v", saved.error()));
  }
  {
    std::lock_guard lock(fileMu_);
    fileLostPath_.clear();
  }
  SetTextExplanation("");
  fileLost_ = false;
  isPendingResume_ = true;
  return common::Ok();
}

common::Status CheckJobFile(const std::string& path) {
  // The system calls read the path only up to its first NUL: such a path names another
  // file than the one asked for.
  if (path.find('\0') != std::string::npos) return common::Fail(Refusal(400, kJobPathInvalid));
  // Without blocking: a FIFO must not hold the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    LogLine(Sprintf("[PLBK] cannot open the job %q: %s", path, std::strerror(err)));
    return common::Fail(Refusal(err == ENOENT || err == ENOTDIR ? 404 : 400,
                                Sprintf("%s: %s", kJobNotOpened, std::strerror(err))));
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (stated && S_ISDIR(st.st_mode)) return common::Fail(Refusal(400, kPathIsDirectory));
  if (!stated || !S_ISREG(st.st_mode)) return common::Fail(Refusal(400, kJobNotRegular));
  return common::Ok();
}

// ---- the copy to internal storage ---------------------------------------------------------

storage::Storage& GCodePlayback::store() const {
  return services_.Store != nullptr ? *services_.Store : storage::SharedStorage();
}

// The power-loss record moves to the new file before the store does: a restore is
// offered only for the print the record names, never for a path it does not know.
void GCodePlayback::movePrintRecord(const std::string& print_path) {
  if (PersistantPath.find_first_not_of(kSpace) == std::string::npos) return;
  if (auto st = power_restore::MovePrint(PersistantPath, print_path); !st) {
    LogLine(Sprintf("[PLBK] cannot move the power-loss record to %s: %v", print_path, st.error()));
  }
}

bool GCodePlayback::copyWanted() const {
  return CopyToStorage && !recovery_ && PersistantPath.find_first_not_of(kSpace) != std::string::npos;
}

std::string GCodePlayback::printCacheDir() const {
  return (std::filesystem::path(PersistantPath) / kPrintCacheDir).string();
}

void GCodePlayback::AdoptCachePath() {
  if (PersistantPath.empty() || !PathWithin(printCacheDir(), Path)) return;
  std::lock_guard lock(fileMu_);
  cachePath_ = Path;
}

std::string GCodePlayback::GetCachePath() const {
  std::lock_guard lock(fileMu_);
  return cachePath_;
}

std::optional<common::Error> GCodePlayback::PreparationError() const {
  std::lock_guard lock(fileMu_);
  return preparationErr_;
}

namespace {

// Empties the print cache; what cannot be listed or removed is logged and left.
void ClearPrintCache(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      LogLine(Sprintf("[PLBK] cannot read print cache directory: %s", ec.message()));
    }
    return;
  }
  for (const fs::directory_entry& entry : it) {
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed) {
      LogLine(Sprintf("[PLBK] cannot remove stale print cache %s: %s", entry.path().string(), removed.message()));
    }
  }
}

}  // namespace

common::Result<std::string> GCodePlayback::copyToInternalStorage() {
  namespace fs = std::filesystem;
  if (!copyWanted()) return common::Fail(common::Error("copy to internal storage is not available"));
  const std::string dir = printCacheDir();
  if (auto made = common::CreateDirectoriesDurably(dir, 0755); !made) {
    return common::Fail(common::Errorf("create print cache directory: %w", made.error()));
  }
  std::error_code ec;
  fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return common::Fail(common::Errorf("create print cache directory: %w", common::Error(ec.message())));
  // The cache holds the copy of the current print only.
  ClearPrintCache(dir);
  const std::string token = fileutil::RandToken(8);
  if (token.empty()) return common::Fail(common::Error("generate print cache file name"));
  const std::string job = path();
  const std::string copy = (fs::path(dir) / (token + "_" + BaseName(job))).string();
  if (auto st = services_.CopyFile(job, copy); !st) {
    return common::Fail(common::Errorf("не удалось скопировать файл во внутреннюю память: %w", st.error()));
  }
  if (fs::exists(job + ".metadata", ec)) {
    if (auto st = services_.CopyFile(job + ".metadata", copy + ".metadata"); !st) {
      LogLine(Sprintf("[PLBK] cannot copy metadata to internal storage: %v", st.error()));
    }
  }
  {
    std::lock_guard lock(fileMu_);
    cachePath_ = copy;
  }
  movePrintRecord(copy);
  if (auto st = store().SetLastPrintPath(copy); !st) {
    LogLine(Sprintf("[PLBK] cannot save the internal copy path: %v", st.error()));
  }
  return copy;
}

void GCodePlayback::finishPreparationError(const common::Error& err) {
  {
    std::lock_guard lock(fileMu_);
    preparationErr_ = err;
  }
  SetTextExplanation(kPreparationFailedText);
  LogLine(Sprintf("[PLBK] cannot prepare file for printing: %v", err));
  (void)store().SetPrintInProgress(false);
  if (onClose_) onClose_(requests::CastToRequestError(err).InitialCode);
}

void GCodePlayback::finishCancelledBeforePrint() {
  LogLine("[PLBK] print was cancelled before it started");
  (void)store().SetPrintInProgress(false);
  SetTextExplanation("");
  if (onClose_) onClose_(kExitCancelledBeforePrint);
}

// The copy runs before anything is sent to the motion host: a copy that fails or a
// cancel during it ends the print before it began.
void GCodePlayback::startWithCopy() {
  if (isPendingCancel_) return finishCancelledBeforePrint();
  const std::string job = path();
  auto copy = copyToInternalStorage();
  if (!copy) return finishPreparationError(copy.error());
  if (isPendingCancel_) return finishCancelledBeforePrint();
  setPath(*copy);
  setUSBMount("");
  LogLine(Sprintf("[PLBK] using internal copy %s for %s", *copy, job));
  SetTextExplanation(kPreparingText);
  if (auto st = selectParsers(); !st) {
    LogLine(Sprintf("[PLBK] ERROR: %s\n", st.error().Message()));
    if (onClose_) onClose_(requests::CastToRequestError(st.error()).InitialCode);
    return;
  }
  if (auto st = setRecoveryReadingPosition(); !st) recoverySeekErr_ = st.error();
  SetTextExplanation("");
  mainLoop();
}

}  // namespace varnod::modules::gcode_player::playback

/*
 * Serves the update routes and drives an installation from the request to the system manager's
 * answer. Start fills the empty collaborators in opts_ through bind, clears old temporaries,
 * registers the routes and serves last. An update request claims the updating_ flag, looks up the
 * file again, compares it with what the client confirmed, and passes through install, stage and
 * installChecked. mu_ covers the flags and the download state that request handlers share with the
 * download. Failures undo the steps taken so far and clear the flag, while an accepted
 * installation leaves the flag set and the queue held.
 */
#include "server/modules/update_manager/module/update_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/printguard/print_guard.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "server/modules/update_manager/module/container.h"
#include "server/modules/update_manager/module/heaters.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::modules::update_manager {

namespace {

namespace fs = std::filesystem;
using requests::RequestError;

inline constexpr char kOverlayPrefix[] = "koverlay-";
inline constexpr char kOverlaySuffix[] = ".bin";

// Carries an HTTP status and a text meant for the client; faults of files or devices go through
// Errorf with kFirmwareError instead.
common::Error Refusal(int code, std::string message) { return RequestError{code, std::move(message), {}, nullptr}.ToError(); }

// Yields nullopt for a body that is not JSON, is JSON but not an object (such as "[]"), or has
// fields that do not convert to T. The handlers turn all three into one 400, so no parse detail
// reaches the client.
template <typename T>
std::optional<T> Decode(const std::string& body) {
  auto parsed = common::JsonParse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    return parsed->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The colour (131, 147, 202) of 255, reached in 2 s.
led_manager::SetEffectRequest UpdateEffect() {
  led_manager::SetEffectRequest e = led_manager::SolidEffect({131.0 / 255, 147.0 / 255, 202.0 / 255}, 2000);
  e.FXStartPos = 0;
  return e;
}

}  // namespace

// Works in two passes: the names are collected and the directory closed first, then they are
// sorted and filtered. Only a directory that cannot be opened is an error; one without overlays
// gives an empty list.
common::Result<std::vector<Overlay>> findOverlays(const std::string& dir) {
  std::vector<std::string> names;
  {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
    if (!d) return common::Fail(common::Errorf(kFirmwareError, "read USB directory: %w", common::Error(std::strerror(errno))));
    while (dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
  }
  // readdir gives names in no particular order. Sorting them keeps the list the same from one
  // request to the next; the order is by byte, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  std::vector<Overlay> out;
  for (const std::string& name : names) {
    if (!name.starts_with(kOverlayPrefix) || !name.ends_with(kOverlaySuffix)) continue;
    // "koverlay-.bin" passes both tests above but is exactly 9 + 4 = 13 characters long, which
    // leaves an empty overlay name, so it is skipped.
    if (name.size() <= std::strlen(kOverlayPrefix) + std::strlen(kOverlaySuffix)) continue;
    const std::string path = (fs::path(dir) / name).string();
    struct stat st {};
    // An entry that disappeared after the listing is dropped like a directory, without failing the
    // whole list.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // For "koverlay-abc.bin" (16 characters) this takes 16 - 9 - 4 = 3 characters from position 9:
    // "abc".
    out.push_back({name.substr(std::strlen(kOverlayPrefix), name.size() - std::strlen(kOverlayPrefix) - std::strlen(kOverlaySuffix)),
                   path, {}});
  }
  return out;
}

// A VARNOD_FIRMWARE_URL that is set but empty counts as not set. An unset VARNOD_FIRMWARE_CA_FILE
// leaves ca_file empty, which selects the system's CAs.
OnlineSettings OnlineSettingsFromEnvironment() {
  OnlineSettings s;
  const char* url = std::getenv("VARNOD_FIRMWARE_URL");
  // A name that cannot resolve: without a configured service nothing leaves the printer.
  s.url = url != nullptr && *url != '\0' ? url : "https://firmware.dravik.invalid/api/mvc/CustomerFirmwares";
  const char* ca = std::getenv("VARNOD_FIRMWARE_CA_FILE");
  if (ca != nullptr) s.ca_file = ca;
  return s;
}

// Only stores the collaborators. The ones left empty cannot be called until Start has run bind.
UpdateManager::UpdateManager(UpdateManagerOptions options) : opts_(std::move(options)) {}

// Asks a running download to stop, waits for its thread, then closes the engine. mu_ is released
// before the join, because a thread that needs mu_ to finish would otherwise never end. The member
// thread must be joined here: destroying a joinable std::thread terminates the process.
UpdateManager::~UpdateManager() {
  {
    std::lock_guard lock(mu_);
    if (cancelDownload_) cancelDownload_();
  }
  {
    std::lock_guard lock(task_mu_);
    if (downloadTask_.joinable()) downloadTask_.join();
  }
  // The engine exists only after Start; an object that was never started has none to close.
  if (engine_.engine) engine_.engine->Close();
}

// Sets only the collaborators that are empty, so a test can replace any of them and keep the rest.
// Module numbers and the board's FirmwareDown flag are captured by value: the defaults keep what
// held at Start. The lambdas that capture `this` read opts_.readHeader when they are called, so a
// replaced reader serves the default firmware and overlay lookups too.
void UpdateManager::bind(const env::Environment& env) {
  const int usb = modframe::ResolveModule(usb_mounter::kName);
  const int led = modframe::ResolveModule(led_manager::kLedManagerModuleName);
  const int merconn = modframe::ResolveModule("meridan-connect");
  (void)modframe::ResolveModule("zelto-gcode-queue");
  const int table = modframe::ResolveModule("table-heat-manager");
  const dravik_manager::DravikManagerApiClient manager = dravik_manager::NewServerClient();

  if (!opts_.readHeader) opts_.readHeader = [manager](const std::string& path) { return manager.GetHeaderData(path); };
  if (!opts_.validateFile) opts_.validateFile = validateFirmwareFile;
  if (!opts_.firmware || !opts_.overlays) {
    // A failed request to the USB mounter and an empty current directory both become the 404 the
    // client sees. The root is asked for on each call, so a drive swapped between two requests is
    // noticed.
    const auto root = [usb]() -> common::Result<std::string> {
      auto current = usb_mounter::UsbMounterApiClient{usb}.GetCurrentRoot();
      if (!current || current->current_dir.empty()) return common::Fail(Refusal(404, kUsbNotFound));
      return current->current_dir;
    };
    if (!opts_.firmware) {
      opts_.firmware = [this, root]() -> common::Result<Firmware> {
        const std::string dir = TRY(root());
        const std::string path = (fs::path(dir) / kFirmwareFileName).string();
        auto header = opts_.readHeader(path);
        if (!header) return common::Fail(common::Errorf(kFirmwareError, "read firmware header: %w", header.error()));
        return Firmware{"", path, *header};
      };
    }
    if (!opts_.overlays) {
      opts_.overlays = [this, root]() -> common::Result<std::vector<Overlay>> {
        const std::string dir = TRY(root());
        std::vector<Overlay> found = TRY(findOverlays(dir));
        std::vector<Overlay> out;
        for (Overlay& o : found) {
          auto header = opts_.readHeader(o.path);
          // One unreadable or foreign file must not hide the other overlays, so it is left out
          // instead of failing the list. findOverlays judged by name only; this is where the
          // content's signature counts.
          if (!header || header->Signature != kFirmwareSignature) continue;
          o.header = *header;
          out.push_back(std::move(o));
        }
        return out;
      };
    }
  }
  if (!opts_.setLED) {
    opts_.setLED = [led, firmware_down = env.Board.FirmwareDown](const led_manager::SetEffectRequest& e) -> common::Status {
      // The LEDs are the board's firmware's, reached through the motion host: with the
      // firmware down they cannot show the update, and must not hold it up.
      if (firmware_down) {
        SERVER_LOGF("update-manager: the board's firmware is down, the LEDs cannot show the update");
        return common::Ok();
      }
      return led_manager::LedManagerApiClient{led}.SetEffect(e);
    };
  }
  if (!opts_.setUpdating) {
    opts_.setUpdating = [merconn](bool on) {
      return requests::GenericRequest(merconn, "/updating", "PUT", std::optional<common::Json>(common::Json{{"updating", on}}));
    };
  }
  // Hold, heater switch-off and release must act on the same queue object, since the ownership
  // taken by one is used and given back by the others. The concrete type is kept for holdPrinter,
  // which needs InProcess; heaterQueue does not offer it.
  auto lineQueue = std::make_shared<MotionHostLineQueue>(env.ZeltoSettings.ZeltoSocketPath);
  printerQueue_ = lineQueue;
  if (!opts_.holdPrinter) {
    opts_.holdPrinter = [queue = lineQueue, firmware_down = env.Board.FirmwareDown]() -> common::Status {
      // Without the server's queue the hold is a motion-host connection for the
      // switch-off, which a board whose firmware did not start never gets (and which
      // nothing else can drive the printer through either).
      if (firmware_down && !queue->InProcess()) return common::Ok();
      return holdQueue(*queue);
    };
  }
  if (!opts_.releasePrinter) opts_.releasePrinter = [queue = printerQueue_] { return queue->ReleaseOwnership(); };
  if (!opts_.disableHeaters) {
    opts_.disableHeaters = [queue = printerQueue_, table, firmware_down = env.Board.FirmwareDown]() -> common::Status {
      // A board whose firmware did not start sits in its bootloader, which drives no
      // heater, and the motion host cannot reach it: the switch-off through it could
      // only fail, and with it the update, the one way to put a firmware back.
      if (firmware_down) {
        SERVER_LOGF("update-manager: the board's firmware is down, no heater to switch off");
        return common::Ok();
      }
      HttpTableHeater heater(table);
      return turnOffHeaters(*queue, heater);
    };
  }
  if (!opts_.updateSoftware) opts_.updateSoftware = [manager](const std::string& p) { return manager.UpdateSoftware(p); };
  if (!opts_.applyOverlay) opts_.applyOverlay = [manager](const std::string& p) { return manager.InstallOverlay(p); };
  if (!opts_.sleep) opts_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!opts_.online) opts_.online = OnlineSettingsFromEnvironment();
}

// True means the caller now owns updating_ and must call endUpdate if it fails. False means the
// request is to be left as it is: callers return without writing an answer.
bool UpdateManager::beginUpdate(webengine::Context& c) {
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so of two simultaneous requests one sets the flag and
    // the other gets the 409. A running download blocks an update as well.
    if (updating_ || download_.busy) {
      c.Error(Refusal(409, kBusy));
      return false;
    }
    updating_ = true;
  }
  // Asked after the flag is claimed and outside mu_, so the check does not hold up readers of the
  // download state. A refusal has to hand the flag back.
  if (printguard::Allow(c)) return true;
  endUpdate();
  return false;
}

// Called on failure paths only. After an accepted update the flag stays set, and further updates
// are answered with 409.
void UpdateManager::endUpdate() {
  std::lock_guard lock(mu_);
  updating_ = false;
}

// Checks header and length on the open descriptor, copies into a temporary beside the target,
// syncs it and renames it into place. Checks and copy use the same descriptor, so replacing the
// path on the drive in between does not switch files. On an early return the two guards close the
// descriptors and remove the temporary.
common::Result<Firmware> UpdateManager::stage(const Firmware& usb) {
  const fs::path target(stagedPath_);
  // A staged image whose new folder is lost in a power cut is an update that never was.
  if (auto made = common::CreateDirectoriesDurably(target.parent_path().string()); !made) {
    return common::Fail(common::Errorf(kFirmwareError, "stage firmware: %v", made.error()));
  }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link on
  // the drive cannot point the copy at another file.
  const int in = ::open(usb.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return common::Fail(common::Errorf(kFirmwareError, "open %s: %s", usb.path, std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  // The header first: a file that is not the one offered, or whose length is not the
  // one its header gives, is refused before a byte of it fills the temporary space.
  unsigned char head[kHeaderSize];
  std::size_t have = 0;
  while (have < kHeaderSize) {
    // pread leaves the file offset at 0, so the copy loop further down still starts with the
    // header.
    const ssize_t n = ::pread(in, head + have, kHeaderSize - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(common::Errorf(kFirmwareError, "read %s: %s", usb.path, std::strerror(errno)));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // A file too short for a header gets the same 409 as one with another header: neither is the
  // file the user confirmed.
  if (have < kHeaderSize || ParseHeader(head) != usb.header) return common::Fail(Refusal(409, kFirmwareChanged));
  // Both terms are widened to 64 bits before they are added, so a Size near the 32-bit limit
  // cannot overflow. A header that gives 1000 requires a file of 1000 + kHeaderSize bytes.
  const std::int64_t expected = static_cast<std::int64_t>(usb.header.Size) + static_cast<std::int64_t>(kHeaderSize);
  struct stat st {};
  if (::fstat(in, &st) != 0) return common::Fail(common::Errorf(kFirmwareError, "stat %s: %s", usb.path, std::strerror(errno)));
  // The header matched by now, so a wrong length is reported as damage (422) and not as a change
  // (409).
  if (usb.header.Size < 0 || st.st_size != expected) {
    SERVER_LOGF("update-manager: %s holds %d bytes, its header says %d", usb.path, st.st_size, expected);
    return common::Fail(Refusal(422, kFirmwareDamaged));
  }

  // The temporary lies in the target's own directory because rename replaces a file atomically
  // only within one file system.
  auto created = common::CreateTemporary(AT_FDCWD, target.parent_path().string() + "/", target.filename().string());
  if (!created) return common::Fail(common::Errorf(kFirmwareError, "stage firmware: %s", std::strerror(errno)));
  const int out = created->fd;
  const std::string tmp = created->path;
  // Owns the temporary until the rename. Each return before that closes the descriptor and deletes
  // the partial copy, which would otherwise take up the room a retry needs.
  struct Cleanup {
    int fd;
    std::string path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{out, tmp};
  // One reused buffer bounds the memory used, however large the image is.
  std::vector<char> buf(kPieceSize);
  std::string copied_head;
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(common::Errorf(kFirmwareError, "read %s: %s", usb.path, std::strerror(errno)));
    if (n == 0) break;
    copied += n;
    // A file that grows while it is copied is not the one whose length was checked.
    if (copied > expected) return common::Fail(Refusal(422, kFirmwareDamaged));
    const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    // Collects the header from the bytes actually copied. A read may return less than a whole
    // header, so each piece adds what is still lacking, and nothing once kHeaderSize is reached.
    if (copied_head.size() < kHeaderSize) copied_head.append(piece.substr(0, kHeaderSize - copied_head.size()));
    for (std::string_view rest = piece; !rest.empty();) {
      // write may take only part of the piece: of 100 bytes it may accept 60, and the next round
      // sends the other 40.
      const ssize_t w = ::write(out, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return common::Fail(common::Errorf(kFirmwareError, "stage firmware: %s", std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  // The sync comes before the rename, so the final name is not given to data that has yet to reach
  // the disk. Until the rename, an earlier file at stagedPath_ stays untouched.
  if (::fsync(out) != 0 || ::rename(tmp.c_str(), stagedPath_.c_str()) != 0) {
    return common::Fail(common::Errorf(kFirmwareError, "stage firmware: %s", std::strerror(errno)));
  }
  // After the rename the temporary's name no longer belongs to this copy, so the guard must not
  // unlink it; it still closes the descriptor.
  cleanup.keep = true;
  Firmware staged{"", stagedPath_, {}};
  // The header comes from the copy, not from usb, so that install can compare the two. With fewer
  // bytes than a header it stays at its default values.
  if (copied_head.size() == kHeaderSize) {
    staged.header = ParseHeader(reinterpret_cast<const unsigned char*>(copied_head.data()));
  }
  return staged;
}

// A digest marks a downloaded file, which is already in internal storage and is installed where it
// lies. A USB image arrives without one and goes through stage.
common::Status UpdateManager::install(const Firmware& firmware) {
  if (!firmware.sha256.empty()) return installChecked(firmware.path);
  // A USB image: what is checked and installed is the server's own copy, which a refused
  // update leaves nowhere: the next copy may need the room.
  const Firmware staged = TRY(stage(firmware));
  bool sent = false;
  // stage compared the header before copying; this compares the copied one, which catches a drive
  // whose content changed in between.
  common::Status st = staged.header != firmware.header ? common::Status(common::Fail(Refusal(409, kFirmwareChanged)))
                                                       : installChecked(staged.path, &sent);
  // The copy is removed after a refusal, including a reply other than "ok". It stays when the
  // request went unanswered, since deleting it then could pull the file from under a running
  // installation.
  if (!st && !sent) ::unlink(staged.path.c_str());
  return st;
}

// The order decides what has to be undone. A failed validation or hold leaves nothing to undo; a
// failure of the LEDs or the slicer link gives the queue back; a later one first clears the
// updating status and then gives the queue back. On success nothing is undone: the queue stays
// held.
common::Status UpdateManager::installChecked(const std::string& path, bool* sent) {
  if (auto st = opts_.validateFile(path); !st) {
    SERVER_LOGF("update-manager: %s failed validation: %v", path, st.error());
    return common::Fail(Refusal(422, kFirmwareDamaged));
  }
  // Nothing is shown or switched while a procedure or a print holds the printer.
  if (auto st = opts_.holdPrinter(); !st) return st;
  const auto given_back = [this](common::Error err) -> common::Status {
    if (auto st = opts_.releasePrinter(); !st) SERVER_LOGF("update-manager: cannot give the G-code queue back: %v", st.error());
    return common::Fail(std::move(err));
  };
  if (auto st = opts_.setLED(UpdateEffect()); !st) {
    return given_back(common::Errorf(kFirmwareError, "set update LED: %w", st.error()));
  }
  if (auto st = opts_.setUpdating(true); !st) {
    return given_back(common::Errorf(kFirmwareError, "set update status: %w", st.error()));
  }
  // If clearing the status fails too, both errors go into one message with the first one wrapped,
  // and the queue is given back either way.
  const auto failed = [this, given_back](common::Error err) -> common::Status {
    if (auto st = opts_.setUpdating(false); !st) {
      return given_back(common::Errorf(kFirmwareError, "%w. Clear update status: %v", err, st.error()));
    }
    return given_back(err);
  };
  if (auto st = opts_.disableHeaters(); !st) return failed(common::Errorf(kFirmwareError, "disable heaters: %w", st.error()));
  // Runs on the request's own thread, so the client waits these 2 s as well. It goes through
  // opts_.sleep, which a test can replace to avoid the wait.
  opts_.sleep(std::chrono::seconds(2));
  auto reply = opts_.updateSoftware(path);
  // Without an answer the system manager may be reading the file.
  if (!reply && sent != nullptr) *sent = true;
  if (!reply) return failed(common::Errorf(kFirmwareError, "start software update: %w", reply.error()));
  // "ok" followed by a newline counts as accepted. Any other text is a refusal, and `sent` stays
  // false because the system manager did answer.
  if (dravik_manager::TrimSpace(*reply) != "ok") return failed(common::Errorf(kFirmwareError, "software update rejected: %q", *reply));
  return common::Ok();
}

// The client sends back the Firmware it was shown, and the update goes ahead only if a fresh
// lookup gives an equal one. The request's path is compared but never opened: the path installed
// comes from download_ or opts_.firmware. The 200 is written after install returns, so it means
// the system manager accepted the file.
void UpdateManager::startUpdate(webengine::Context& c) {
  const std::optional<Firmware> request = Decode<Firmware>(c.Body());
  if (!request) return c.Error(Refusal(400, kInvalidFirmwareRequest));
  if (!beginUpdate(c)) return;
  const auto fail = [&](const common::Error& e) {
    endUpdate();
    c.Error(e);
  };
  Firmware found;
  if (!downloadPath_.empty() && request->path == downloadPath_) {
    {
      std::lock_guard lock(mu_);
      // Copied under mu_ and used after the lock is released, so that hashing a large file does
      // not block requests for the download state. Without a finished download, found stays at its
      // default and the comparison below ends in a 409.
      if (download_.firmware) found = *download_.firmware;
    }
    if (found == *request) {
      auto digest = firmwareDigest(found.path);
      if (!digest) return fail(digest.error());
      // The digest is computed from the file as it is now and replaces the stored one. If the file
      // changed after its download, found no longer equals the request and the update is refused
      // with 409.
      found.sha256 = *digest;
    }
  } else {
    auto usb = opts_.firmware();
    if (!usb) return fail(usb.error());
    found = *usb;
  }
  if (found != *request) return fail(Refusal(409, kFirmwareChanged));
  if (auto st = install(found); !st) return fail(st.error());
  c.Status(200);
}

// Follows the pattern of startUpdate: claim the flag, list the overlays afresh, and install only
// an entry equal to the one confirmed. The path handed over comes from the fresh list.
void UpdateManager::startOverlay(webengine::Context& c) {
  const std::optional<Overlay> request = Decode<Overlay>(c.Body());
  if (!request) return c.Error(Refusal(400, kInvalidOverlayRequest));
  if (!beginUpdate(c)) return;
  const auto fail = [&](const common::Error& e) {
    endUpdate();
    c.Error(e);
  };
  auto overlays = opts_.overlays();
  if (!overlays) return fail(overlays.error());
  // Compares whole entries, not just names, so a file whose header was replaced under the same
  // name is refused and the user has to confirm again.
  auto it = std::find(overlays->begin(), overlays->end(), *request);
  if (it == overlays->end()) return fail(Refusal(409, kOverlayChanged));
  auto reply = opts_.applyOverlay(it->path);
  if (!reply) return fail(common::Errorf(kFirmwareError, "install overlay: %w", reply.error()));
  if (dravik_manager::TrimSpace(*reply) != "ok") return fail(Refusal(500, common::Sprintf("Overlay installation rejected: %q", *reply)));
  c.Status(200);
}

// Must run before the engine serves, while no download or copy of this run can own a temporary. It
// is best effort: a failure is logged at most and does not stop the module from starting.
void UpdateManager::removeLeftovers() const {
  // Nothing of this module writes before Start, so every temporary found now belongs to a
  // download or copy that a stop or a power cut cut short.
  if (auto removed = common::RemoveStaleTemporariesOf(stagedPath_); !removed) {
    SERVER_LOGF("update-manager: %v", removed.error());
  }
  const std::string dir = fs::path(downloadPath_).parent_path().string();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // ".online-update-a1B2c3" matches; ".online-update-a1B2" has four characters after the prefix
    // instead of six and is left alone.
    if (!IsDownloadTemporary(name)) continue;
    struct stat st {};
    const std::string path = dir + "/" + std::string(name);
    // lstat does not follow links, so a link or directory that happens to bear such a name is
    // kept.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) SERVER_LOGF("update-manager: removed the unfinished download %s", path);
  }
  ::closedir(d);
}

// The order matters: the collaborators, the serial number and the paths are set before the first
// request can arrive, so handlers read them without a lock. removeLeftovers needs both paths, and
// the routes must exist before Serve.
void UpdateManager::Start(int port, env::Environment env) {
  env_ = std::move(env);
  bind(env_);
  serial_ = env_.Printer.Serial;
  version_ = env_.BuildMetadata.Version;
  downloadPath_ = (fs::path(env_.Storage.TempPath) / kDownloadFileName).string();
  stagedPath_ = (fs::path(env_.Storage.TempPath) / kStagedFileName).string();
  removeLeftovers();

  engine_ = webengine::NewModuleEngine(kModuleName);
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  r.GET("/firmware", [this](webengine::Context& c) {
    // Listing is refused by the print guard just as an update is, but it does not claim updating_,
    // so it can run alongside a download.
    if (!printguard::Allow(c)) return;
    auto fw = opts_.firmware();
    if (!fw) return c.Error(fw.error());
    c.JSON(200, *fw);
  }, Docs::Doc("The firmware on the USB drive (Firmware)", {{200, "Firmware"}, {404, "no USB drive"}}));
  r.POST("/update", [this](webengine::Context& c) { startUpdate(c); },
         Docs::Doc("Installs a firmware (Firmware)", {{200, "accepted"}, {409, "busy or changed"}, {422, "damaged"}}));
  r.GET("/overlays", [this](webengine::Context& c) {
    if (!printguard::Allow(c)) return;
    auto list = opts_.overlays();
    if (!list) return c.Error(list.error());
    c.JSON(200, *list);
  }, Docs::Doc("The overlays on the USB drive ([]Overlay)", {{200, "[]Overlay"}, {404, "no USB drive"}}));
  r.POST("/overlays", [this](webengine::Context& c) { startOverlay(c); },
         Docs::Doc("Installs an overlay (Overlay)", {{200, "accepted"}, {409, "busy or changed"}}));
  r.GET("/online/firmwares", [this](webengine::Context& c) { listOnlineFirmware(c); },
        Docs::Doc("Firmware offered for this printer ([]RemoteFirmware)", {{200, "[]RemoteFirmware"}, {409, "no serial number"}}));
  r.POST("/online/download", [this](webengine::Context& c) { startDownload(c); },
         Docs::Doc("Starts a download (RemoteFirmware)", {{200, "started"}, {400, "not offered"}, {409, "busy"}}));
  r.GET("/online/download", [this](webengine::Context& c) {
    std::lock_guard lock(mu_);
    c.JSON(200, download_);
  }, Docs::Doc("The download's state (DownloadState)", {{200, "DownloadState"}}));
  r.DELETE("/online/download", [this](webengine::Context& c) {
    {
      std::lock_guard lock(mu_);
      // Runs with mu_ held, so the function stored here must not lock mu_ itself: std::mutex is
      // not recursive. It only asks for the stop; the client follows the outcome through the GET
      // route.
      if (cancelDownload_) cancelDownload_();
    }
    c.Status(200);
  }, Docs::Doc("Cancels the download", {{200, "cancelled or none running"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  // A failure to serve is logged and not passed on, as Start returns nothing.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", kModuleName, st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<UpdateManager>(); }

}  // namespace varnod::modules::update_manager

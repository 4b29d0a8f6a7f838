/*
 * Finds USB partitions mounted below the media path by reading the mount table about once a
 * second, and serves the result over HTTP. The refresher thread calls Refresh, which gathers a new
 * list without the lock and then replaces the list and the current drive together under mu_; the
 * handlers read them under a shared lock. A table that cannot be opened or read to its end leaves
 * the previous state in place.
 */
#include "server/modules/usb_mounter/module/usb_mounter.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/format.h"
#include "server/core/modframe/log.h"

namespace varnod::modules::usb_mounter {

namespace {

namespace fs = std::filesystem;

// The longest mount table line the module reads; a longer one fails the refresh.
constexpr std::size_t kMaxLine = 64 * 1024;

// Trailing slashes do not count: "/media/usb/" gives "usb". The root alone gives an empty string.
std::string LastElement(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on the text only and follows no symbolic links: "/media/a/../b/" becomes "/media/b", and
// an empty path becomes ".".
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here. It fails for a
  // path that does not exist.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

bool LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // The check for a regular file is needed because a directory can pass the X_OK test as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Decodes in one pass from left to right, so a decoded backslash is never read again: \134040
// becomes the text \040, not a blank. Other escapes are copied unchanged.
std::string DecodeMountField(const std::string& field) {
  static const std::pair<const char*, char> kEscapes[] = {{"\\040", ' '}, {"\\011", '\t'}, {"\\012", '\n'}, {"\\134", '\\'}};
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    bool replaced = false;
    for (const auto& [escape, ch] : kEscapes) {
      if (field.compare(i, 4, escape) == 0) {
        out.push_back(ch);
        i += 4;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(field[i++]);
  }
  return out;
}

// With the media path /media, "/media/usb" gives "usb" and passes; "/media" gives "." and
// "/media2" gives "../media2", and both fail. A plain prefix test would let /media2 through.
bool isUnderMediaPath(const std::string& mountpoint, const std::string& media) {
  const fs::path base(CleanPath(media)), target(CleanPath(mountpoint));
  if (base.is_absolute() != target.is_absolute()) return false;
  const std::string rel = target.lexically_relative(base).string();
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

bool UsbMounter::isUSBBlockDevice(const std::string& device) const {
  // The entry in sys_block is a link into the device tree, and the resolved path of a USB drive
  // runs through a directory such as "usb1". A device without an entry counts as not USB.
  auto real = RealPath(paths_.sys_block + "/" + LastElement(device));
  return real && real->find("/usb") != std::string::npos;
}

UsbMount UsbMounter::blockDeviceParts(const mountedUSB& drive) const {
  const std::string element = LastElement(drive.device);
  UsbMount m{drive.device, element, "", LastElement(drive.mountpoint), drive.mountpoint};
  const std::string dir = paths_.sys_block + "/" + element;
  std::ifstream partition(dir + "/partition");
  std::stringstream content;
  // Only a partition has this file. Without it, or when it is empty, the device is reported as its
  // own disk with no partition number.
  if (!partition || !(content << partition.rdbuf())) return m;
  // In the device tree a partition's directory lies in that of its disk: for .../block/sda/sda1
  // the parent's name is "sda".
  if (auto real = RealPath(dir)) m.disk = LastElement(fs::path(*real).parent_path().string());
  m.partition = Trim(content.str());
  return m;
}

void UsbMounter::Refresh(const std::string& media_path) {
  std::ifstream table(paths_.mounts);
  if (!table) {
    modframe::LogLine(common::Sprintf("usb_mounter: cannot open %s: %s", paths_.mounts, std::strerror(errno)));
    return;
  }
  std::vector<mountedUSB> found;
  for (std::string line; std::getline(table, line);) {
    if (line.size() > kMaxLine) {
      modframe::LogLine(common::Sprintf("usb_mounter: cannot read %s: line too long", paths_.mounts));
      return;
    }
    const auto fields = Fields(line);
    if (fields.size() < 3) continue;
    // Decoding must follow the splitting: a blank in a mount point is written as \040, and
    // decoding it first would break the field in two.
    mountedUSB drive{DecodeMountField(fields[0]), DecodeMountField(fields[1])};
    if (drive.device.size() < 5 || !drive.device.starts_with("/dev/")) continue;
    if (!isUnderMediaPath(drive.mountpoint, media_path) || !isUSBBlockDevice(drive.device)) continue;
    found.push_back(std::move(drive));
  }
  // The loop ends in the same way at the end of the table and on a read error. Without this check
  // a half-read table would look as if drives had been removed.
  if (table.bad()) {
    modframe::LogLine(common::Sprintf("usb_mounter: cannot read %s: %s", paths_.mounts, std::strerror(errno)));
    return;
  }
  // The order makes the choice of a new current drive independent of the order in the mount table.
  // It compares text, so sda10 comes before sda2.
  std::sort(found.begin(), found.end(), [](const mountedUSB& a, const mountedUSB& b) {
    return a.device != b.device ? a.device < b.device : a.mountpoint < b.mountpoint;
  });

  mountedUSB previous, chosen;
  {
    std::unique_lock lock(mu_);
    previous = current_;
    // Device and mount point must both match, so a drive mounted again elsewhere counts as gone.
    const bool still_there = std::find(found.begin(), found.end(), previous) != found.end();
    // If sdb1 is current and sda1 appears, sdb1 stays; if sdb1 then goes, sda1 follows. The choice
    // is copied before the list is moved away below.
    chosen = still_there ? previous : found.empty() ? mountedUSB{} : found.front();
    current_ = chosen;
    mounts_ = std::move(found);
  }
  // A direct change from one drive to another logs only the new mount; the unmount line is for
  // when no drive is left.
  if (!chosen.device.empty() && chosen != previous) {
    modframe::LogLine(common::Sprintf("usb_mounter: USB mounted: %s at %s", chosen.device, chosen.mountpoint));
  } else if (chosen.device.empty() && !previous.device.empty()) {
    modframe::LogLine(common::Sprintf("usb_mounter: USB unmounted: %s", previous.device));
  }
}

std::string UsbMounter::GetMountedDirPath() const {
  std::shared_lock lock(mu_);
  return current_.mountpoint;
}

std::vector<mountedUSB> UsbMounter::GetMountedUSBs() const {
  std::shared_lock lock(mu_);
  return mounts_;
}

UsbMounts UsbMounter::Mounts() const {
  UsbMounts out;
  // Works on a copy of the list, so the file system reads for each drive happen without the lock.
  for (const auto& drive : GetMountedUSBs()) out.mounts.push_back(blockDeviceParts(drive));
  return out;
}

void UsbMounter::Start(int port, env::Environment env) {
  // Without this path the module neither serves nor starts its thread, and Port() stays 0.
  if (env.ZeltoSettings.ZeltoPath.empty()) {
    modframe::LogLine("usb_mounter exit - skip mechanic");
    return;
  }
  has_devmon_ = LookPath("devmon");
  if (!has_devmon_) modframe::LogLine("usb_mounter: devmon is unavailable");

  engine_ = webengine::NewModuleEngine(kName);
  auto routes = engine_.docs->Routes();
  using webengine::Docs;
  routes.GET("/", [this](webengine::Context& c) { c.JSON(200, UsbMounterStatus{has_devmon_}); },
             Docs::Doc("whether the automounter is installed", {{200, "UsbMounterStatus {\"has_devmon\": bool}"}}));
  routes.GET("/current", [this](webengine::Context& c) { c.JSON(200, UsbMounterCurrent{GetMountedDirPath()}); },
             Docs::Doc("the mount point of the current USB drive", {{200, "UsbMounterCurrent {\"current_dir\": text}"}}));
  routes.GET("/mounts", [this](webengine::Context& c) { c.JSON(200, Mounts()); },
             Docs::Doc("the mounted partitions of USB drives, sorted",
                       {{200, "UsbMounts {\"mounts\": [UsbMount {device, disk, partition, label, mountpoint}]}"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  // A failure to serve is only logged; the refresher below starts all the same.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }

  const std::string media = env.Storage.MediaPath;
  refresher_ = common::StartThread("usb-mounter", [this, media] {
    // The first refresh comes before the first wait, so the list does not stay empty for a whole
    // second. The stop signal ends the wait early.
    do {
      Refresh(media);
    } while (!stop_.WaitFor(std::chrono::seconds(1)));
  });
}

UsbMounter::~UsbMounter() {
  // The signal must come before the join, or the thread would never leave its loop. After an early
  // return from Start there is no thread to join.
  stop_.Fire();
  if (refresher_.joinable()) refresher_.join();
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<UsbMounter>(); }

}  // namespace varnod::modules::usb_mounter

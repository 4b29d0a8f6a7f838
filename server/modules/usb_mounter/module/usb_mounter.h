// The USB mounter ("usb-mounter"): watches the system's mount table for partitions of
// USB drives mounted below the media path, keeps them sorted, and names one of them the
// current USB drive, the one the rest of the system means by "the USB drive". It mounts
// nothing: the system's automounter does that; the module only tells whether it is
// installed.
//
// The current drive is sticky: a drive plugged in later never replaces it; only when it
// is gone does the first drive of the sorted list take its place.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::modules::usb_mounter {

// Where the module reads the system's state; the defaults are the kernel's.
struct SystemPaths {
  std::string mounts = "/proc/self/mounts";
  std::string sys_block = "/sys/class/block";
};

struct mountedUSB {
  std::string device;
  std::string mountpoint;
  bool operator==(const mountedUSB&) const = default;
};

class UsbMounter : public modframe::IDravModule {
 public:
  explicit UsbMounter(SystemPaths paths = {}) : paths_(std::move(paths)) {}
  ~UsbMounter() override;
  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  // The port it serves on (a free one when started on port 0); 0 when it does not serve.
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // Reads the mount table once and updates the list and the current drive.
  void Refresh(const std::string& media_path);

  std::string GetMountedDirPath() const;
  std::vector<mountedUSB> GetMountedUSBs() const;
  // The entries of GET /mounts for the drives listed now.
  UsbMounts Mounts() const;

 private:
  bool isUSBBlockDevice(const std::string& device) const;
  UsbMount blockDeviceParts(const mountedUSB& drive) const;

  SystemPaths paths_;
  mutable std::shared_mutex mu_;
  mountedUSB current_;
  std::vector<mountedUSB> mounts_;
  bool has_devmon_ = false;
  webengine::ModuleEngine engine_;
  common::Signal stop_;
  std::thread refresher_;
};

// Whether `mountpoint` lies below `media` (the media path itself does not), compared
// lexically.
bool isUnderMediaPath(const std::string& mountpoint, const std::string& media);
// A mount table field with its octal escapes for blank, tab, line feed and backslash
// decoded.
std::string DecodeMountField(const std::string& field);

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::usb_mounter

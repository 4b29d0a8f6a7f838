// The records of the USB mounter ("usb-mounter") that its callers share.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::usb_mounter {

inline constexpr char kName[] = "usb-mounter";

struct UsbMounterStatus {
  bool has_devmon = false;
  JSON_RECORD(UsbMounterStatus, has_devmon)
};

struct UsbMounterCurrent {
  std::string current_dir;  // empty when no drive is mounted
  JSON_RECORD(UsbMounterCurrent, current_dir)
};

// One mounted partition of a USB drive.
struct UsbMount {
  std::string device;      // /dev/sda1
  std::string disk;        // the whole disk: sda
  std::string partition;   // "1"; empty when the device is no partition
  std::string label;       // the last element of the mount point
  std::string mountpoint;
  bool operator==(const UsbMount&) const = default;
  JSON_RECORD(UsbMount, device, disk, partition, label, mountpoint)
};

struct UsbMounts {
  std::vector<UsbMount> mounts;
  JSON_RECORD(UsbMounts, mounts)
};

}  // namespace varnod::modules::usb_mounter

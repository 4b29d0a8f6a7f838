// A USB stick in a private world: its disk and partition linked as the kernel links them
// for USB storage, on a tmpfs over the world's /sys/class/block (so the server's USB
// mounter takes /dev/sda1 for a stick), and a tmpfs over /media for the drives' mount
// points. Run inside the world, after its entry (GuiWorld::EnterWorld takes it as is).
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace e2e {

inline bool FakeUsbStick(std::string* why) {
  namespace fs = std::filesystem;
  const std::string block = "/sys/class/block";
  if (::mount("none", block.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    *why = std::string("tmpfs over /sys/class/block: ") + std::strerror(errno);
    return false;
  }
  const std::string disk = block + "/.devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/block/sda";
  fs::create_directories(disk + "/sda1");
  std::ofstream(disk + "/sda1/partition") << "1\n";
  fs::create_directory_symlink(disk + "/sda1", block + "/sda1");
  fs::create_directory_symlink(disk, block + "/sda");
  std::error_code ec;
  fs::create_directories("/media", ec);
  if (::mount("none", "/media", "tmpfs", 0, "mode=0755") != 0) {
    *why = std::string("tmpfs over /media: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace e2e

#include "server/modules/usb_mounter/module/usb_mounter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"

namespace varnod::modules::usb_mounter {
namespace {

namespace fs = std::filesystem;

// A mount table and a /sys/class/block of our own: partitions of USB disks link into a
// device tree with "/usb" in its path, a memory card into one without.
class UsbMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No "/usb" in the directory itself: only the device trees below decide.
    char tmpl[] = "/tmp/drives-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    paths_ = {dir_ + "/mounts", dir_ + "/block"};
    fs::create_directories(paths_.sys_block);
    Partition("sda", "sda1", "1", true);
    Partition("sda", "sda2", "2", true);
    Partition("sdb", "sdb1", "1\n", true);
    Disk("sdc", true);
    Partition("mmcblk0", "mmcblk0p1", "1", false);
    module_ = std::make_unique<UsbMounter>(paths_);
  }
  void TearDown() override {
    module_.reset();
    fs::remove_all(dir_);
  }

  std::string DeviceDir(bool usb) const {
    return dir_ + (usb ? "/devices/pci0000:00/usb1/1-1/1-1:1.0/host0/block" : "/devices/platform/mmc0/block");
  }
  void Partition(const std::string& disk, const std::string& part, const std::string& number, bool usb) {
    const std::string d = DeviceDir(usb) + "/" + disk + "/" + part;
    fs::create_directories(d);
    std::ofstream(d + "/partition") << number;
    fs::create_directory_symlink(d, paths_.sys_block + "/" + part);
  }
  void Disk(const std::string& disk, bool usb) {
    const std::string d = DeviceDir(usb) + "/" + disk;
    fs::create_directories(d);
    fs::create_directory_symlink(d, paths_.sys_block + "/" + disk);
  }
  void Table(const std::string& text) {
    std::ofstream(paths_.mounts) << "proc /proc proc rw 0 0\n" << text;
    module_->Refresh("/media/");
  }
  std::vector<std::string> Listed() const {
    std::vector<std::string> out;
    for (const auto& m : module_->GetMountedUSBs()) out.push_back(m.device + " " + m.mountpoint);
    return out;
  }

  std::string dir_;
  SystemPaths paths_;
  std::unique_ptr<UsbMounter> module_;
};

TEST_F(UsbMounterTest, TheCurrentDriveStaysUntilItIsGone) {
  modframe::testing::LogCapture log;
  Table("/dev/sdb1 /media/B vfat rw 0 0\n");
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/B");

  // A drive that sorts first, plugged in later, does not take over.
  Table("/dev/sdb1 /media/B vfat rw 0 0\n/dev/sda1 /media/A vfat rw 0 0\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/dev/sda1 /media/A", "/dev/sdb1 /media/B"}));
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/B");

  Table("/dev/sda1 /media/A vfat rw 0 0\n");
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/A");
  Table("");
  EXPECT_EQ(module_->GetMountedDirPath(), "");
  // Two at once: the smaller device path.
  Table("/dev/sdb1 /media/B vfat rw 0 0\n/dev/sda2 /media/A2 vfat rw 0 0\n");
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/A2");

  const std::vector<std::string> want = {
      "usb_mounter: USB mounted: /dev/sdb1 at /media/B",
      "usb_mounter: USB mounted: /dev/sda1 at /media/A",
      "usb_mounter: USB unmounted: /dev/sda1",
      "usb_mounter: USB mounted: /dev/sda2 at /media/A2",
  };
  EXPECT_EQ(log.Lines(), want);
}

TEST_F(UsbMounterTest, KeepsOnlyUsbPartitionsBelowTheMediaPath) {
  Table(
      "/dev/sda1 /media vfat rw 0 0\n"               // the media path itself
      "/dev/sda1 /mnt/stick vfat rw 0 0\n"           // outside it
      "/dev/sda1 /media/../mnt vfat rw 0 0\n"        // outside it, once cleaned
      "/dev/mmcblk0p1 /media/card vfat rw 0 0\n"     // no USB device
      "/dev/ /media/x vfat rw 0 0\n"                 // too short
      "tmpfs /media/tmp tmpfs rw 0 0\n"              // no device
      "/dev/sda1 /media/short\n"                     // fewer than three fields
      "/dev/sda1 /media/My\\040Stick vfat rw 0 0\n"  // escaped blank
      "/dev/sda1 /media/a\\134040b vfat rw 0 0\n"    // an escaped backslash is not read again
      "/dev/sda2 /media/two vfat rw 0 0\n"
      "/dev/sda2 /media/one vfat rw 0 0\n"
      "/dev/sdc   /media/whole\text4 rw 0 0\n");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/dev/sda1 /media/My Stick", "/dev/sda1 /media/a\\040b",
                                                "/dev/sda2 /media/one", "/dev/sda2 /media/two",
                                                "/dev/sdc /media/whole"}));
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/My Stick");

  const auto mounts = module_->Mounts().mounts;
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_EQ(mounts[0], (UsbMount{"/dev/sda1", "sda", "1", "My Stick", "/media/My Stick"}));
  EXPECT_EQ(mounts[2], (UsbMount{"/dev/sda2", "sda", "2", "one", "/media/one"}));
  EXPECT_EQ(mounts[4], (UsbMount{"/dev/sdc", "sdc", "", "whole", "/media/whole"}));
}

TEST_F(UsbMounterTest, AnUnreadableTableKeepsTheLastGoodState) {
  Table("/dev/sdb1 /media/B vfat rw 0 0\n");
  modframe::testing::LogCapture log;
  fs::remove(paths_.mounts);
  module_->Refresh("/media/");
  std::ofstream(paths_.mounts) << "/dev/sda1 /media/A vfat rw 0 0\n" << std::string(70000, 'x') << "\n";
  module_->Refresh("/media/");
  EXPECT_EQ(module_->GetMountedDirPath(), "/media/B");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/dev/sdb1 /media/B"}));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("usb_mounter: cannot open " + paths_.mounts + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("usb_mounter: cannot read " + paths_.mounts + ": ", 0), 0u) << lines[1];
}

TEST_F(UsbMounterTest, RoutesAndTheSkipMechanicRoute) {
  env::Environment env = env::TestingEnv();
  env.ZeltoSettings.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
  env.Storage.MediaPath = "/media/";
  std::ofstream(paths_.mounts) << "";
  module_->Start(0, env);
  ASSERT_GT(module_->Port(), 0);
  UsbMounterApiClient client{module_->Port()};
  auto current = client.GetCurrentRoot();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->current_dir, "");
  auto mounts = client.GetMounts();
  ASSERT_TRUE(mounts);
  EXPECT_TRUE(mounts->mounts.empty());
  EXPECT_EQ(common::Json(*mounts).dump(), R"({"mounts":[]})");

  // The refresh task notices a drive within its second.
  std::ofstream(paths_.mounts) << "/dev/sdb1 /media/B vfat rw 0 0\n";
  for (int i = 0; i < 300 && client.GetCurrentRoot()->current_dir.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client.GetCurrentRoot()->current_dir, "/media/B");
  EXPECT_EQ(common::Json(client.GetMounts()->mounts.at(0)).dump(),
            R"({"device":"/dev/sdb1","disk":"sdb","partition":"1","label":"B","mountpoint":"/media/B"})");

  // Ended first: its refresh task logs the drive it found just after it shows it.
  module_.reset();
  modframe::testing::LogCapture log;
  UsbMounter skipped(paths_);
  env.ZeltoSettings.ZeltoPath.clear();
  skipped.Start(0, env);
  EXPECT_EQ(skipped.Port(), 0);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"usb_mounter exit - skip mechanic"}));
}

TEST(UsbMounterPaths, BelowTheMediaPath) {
  struct Case {
    std::string mount, media;
    bool below;
  } cases[] = {
      {"/media/a", "/media/", true},   {"/media/a/b", "/media", true}, {"/media", "/media/", false},
      {"/media/", "/media", false},    {"/mediax", "/media", false},   {"/media/../etc", "/media", false},
      {"//media//a/", "/media", true}, {"a", "/media", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnderMediaPath(c.mount, c.media), c.below) << c.mount << " " << c.media;
}

}  // namespace
}  // namespace varnod::modules::usb_mounter

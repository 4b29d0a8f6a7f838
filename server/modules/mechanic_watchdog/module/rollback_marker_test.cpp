#include "server/modules/mechanic_watchdog/module/rollback_marker.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnod::modules::mechanic_watchdog {
namespace {

namespace fs = std::filesystem;

class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rollback-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    marker_ = {dir_ + "/dravik-firmware-rollback.pid", ::getuid()};
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& content, mode_t mode = 0644) {
    std::ofstream(marker_.path) << content;
    ::chmod(marker_.path.c_str(), mode);
  }
  // The id of a process that has ended.
  static pid_t GonePid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }

  std::string dir_;
  RollbackMarker marker_;
};

TEST_F(Marker, NamesALiveProcessOnlyWhenItIsTheOwnersAlone) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    mode_t mode;
    bool running;
  };
  const Case cases[] = {
      {" " + self + "\n", 0644, true},
      {self, 0600, true},
      {"0", 0644, false},
      {"-5", 0644, false},
      {"1234x", 0644, false},
      {"", 0644, false},
      {std::to_string(GonePid()), 0644, false},
      // Anyone may have written a file that others can write.
      {self, 0664, false},
      {self, 0646, false},
  };
  for (const Case& c : cases) {
    Write(c.content, c.mode);
    EXPECT_EQ(rollbackInProgress(marker_), c.running) << "'" << c.content << "' mode " << std::oct << c.mode;
  }
  fs::remove(marker_.path);
  EXPECT_FALSE(rollbackInProgress(marker_)) << "no marker";
}

TEST_F(Marker, APlantedLinkAnotherOwnerOrAnOpenDirectoryIsNoMarker) {
  const std::string self = std::to_string(::getpid());
  const std::string elsewhere = dir_ + "/elsewhere";
  std::ofstream(elsewhere) << self;
  fs::create_symlink(elsewhere, marker_.path);
  EXPECT_FALSE(rollbackInProgress(marker_)) << "a link";
  fs::remove(marker_.path);

  Write(self);
  ASSERT_TRUE(rollbackInProgress(marker_));
  EXPECT_FALSE(rollbackInProgress({marker_.path, ::getuid() + 1})) << "another owner";
  ::chmod(dir_.c_str(), 0777);
  EXPECT_FALSE(rollbackInProgress(marker_)) << "a directory anyone can write";
  ::chmod(dir_.c_str(), 0755);

  // The directory itself reached through a link.
  const std::string linked_dir = dir_ + "-link";
  fs::create_directory_symlink(dir_, linked_dir);
  EXPECT_FALSE(rollbackInProgress({linked_dir + "/dravik-firmware-rollback.pid", ::getuid()}));
  fs::remove(linked_dir);
}

}  // namespace
}  // namespace varnod::modules::mechanic_watchdog

/*
 * Runs rollbackInProgress on real files and real processes in a temporary folder. One test keeps
 * the marker's form good and varies its content; another keeps the content good and varies the
 * form, so that a false answer has a single cause. The log is captured as well, because a refused
 * form must give its reason while an absent or accepted marker stays silent. The last test pins
 * the default path and owner.
 */
#include "server/modules/mechanic_watchdog/module/rollback_marker.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "server/core/modframe/testing/log_capture.h"

namespace varnod::modules::mechanic_watchdog {
namespace {

namespace fs = std::filesystem;

// A private folder in the form of the shared temporary folder: sticky, anyone may
// write, owned by the test's user, who stands for root.
class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/rollback-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 01777);
    // Expecting the current user as owner lets the accepted cases pass without root.
    marker_ = {dir_ + "/dravik-firmware-rollback.pid", ::getuid()};
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The mode is set by a separate chmod because the umask would strip bits at creation: 0646 could
  // otherwise end up as 0644.
  void Write(const std::string& content, mode_t mode = 0644) {
    std::ofstream(marker_.path) << content;
    ::chmod(marker_.path.c_str(), mode);
  }
  // The id of a process that has ended.
  static pid_t GonePid() {
    // The child must be reaped before its id is used: an ended process nobody has waited for still
    // exists to kill, and would look alive. `_exit` keeps the child from running the test
    // program's exit handlers.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }

  std::string dir_;
  RollbackMarker marker_;
};

TEST_F(Marker, NamesALiveProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string content;
    bool running;
  };
  // "0" and "-5" parse as numbers but fall below the lowest id allowed, "1234x" has a rest after
  // the number, and the empty file gives nothing to read. The test's own id stands for a running
  // rollback, with and without blanks around it.
  const Case cases[] = {
      {" " + self + "\n", true}, {self, true}, {"0", false}, {"-5", false},
      {"1234x", false},          {"", false},  {std::to_string(GonePid()), false},
  };
  for (const Case& c : cases) {
    Write(c.content);
    EXPECT_EQ(rollbackInProgress(marker_), c.running) << "'" << c.content << "'";
  }
  // The loop leaves its last file behind, so it is removed to reach the case without a marker. The
  // capture starts afterwards and covers that one call.
  fs::remove(marker_.path);
  modframe::testing::LogCapture log;
  EXPECT_FALSE(rollbackInProgress(marker_)) << "no marker";
  EXPECT_EQ(log.Text(), "") << "no marker is the usual case";
}

TEST_F(Marker, CountsOnlyInTheFormNobodyElseCanMake) {
  const std::string self = std::to_string(::getpid());
  // Only root can give files away. Without root the files stay as they are and the expected owner
  // is moved one uid up instead; the folder then mismatches first, which is why the case about the
  // file expects the folder's message.
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string what;
    // Called after SetUp has made a new folder. The lambdas capture by reference, so they see the
    // current `dir_` and `marker_` and not those from when the table was built.
    std::function<RollbackMarker()> plant;  // leaves the marker in its form; the marker to read
    std::string logged;                     // the reason in the log line; empty: trusted
  };
  const Case cases[] = {
      {"a regular file of the owner", [&] { Write(self); return marker_; }, ""},
      {"a link to a good file",
       [&] {
         std::ofstream(dir_ + "/elsewhere") << self;
         fs::create_symlink(dir_ + "/elsewhere", marker_.path);
         return marker_;
       },
       "it is a symbolic link"},
      {"a file of another user",
       [&] {
         Write(self);
         if (root) ::chown(marker_.path.c_str(), 65534, 65534);
         return root ? marker_ : RollbackMarker{marker_.path, ::getuid() + 1};
       },
       root ? "it belongs to uid 65534" : "its folder belongs to uid"},
      {"a file others may write", [&] { Write(self, 0646); return marker_; }, "others may write it"},
      {"a folder without the sticky bit",
       [&] {
         Write(self);
         ::chmod(dir_.c_str(), 0777);
         return marker_;
       },
       "its folder has no sticky bit"},
      {"a folder of another user",
       [&] {
         Write(self);
         if (root) ::chown(dir_.c_str(), 65534, 65534);
         return root ? marker_ : RollbackMarker{marker_.path, ::getuid() + 1};
       },
       root ? "its folder belongs to uid 65534" : "its folder belongs to uid"},
      {"a folder reached through a link",
       [&] {
         Write(self);
         // The link lies beside the folder, not in it, so TearDown does not remove it and the test
         // has to.
         fs::create_directory_symlink(dir_, dir_ + "-link");
         return RollbackMarker{dir_ + "-link/dravik-firmware-rollback.pid", ::getuid()};
       },
       "its folder cannot be opened without following a link"},
      {"a fifo", [&] { ::mkfifo(marker_.path.c_str(), 0644); return marker_; }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(marker_.path); return marker_; }, "not a regular file"},
  };
  for (const Case& c : cases) {
    // A case may change the folder's mode or owner, so each one starts with a new folder. The
    // leftover link must go before SetUp, while `dir_` still holds the old name.
    TearDown();
    fs::remove(dir_ + "-link");
    SetUp();
    const RollbackMarker marker = c.plant();
    modframe::testing::LogCapture log;
    EXPECT_EQ(rollbackInProgress(marker), c.logged.empty()) << c.what;
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "") << c.what;
    } else {
      // `logged` may be just the start of the reason: "its folder belongs to uid" leaves out the
      // number, which depends on who runs the test.
      EXPECT_TRUE(log.Has("mechanic-wd: firmware rollback marker " + marker.path + " ignored: " + c.logged))
          << c.what << ": " << log.Text();
    }
  }
  fs::remove(dir_ + "-link");
}

TEST(MarkerPath, IsTheOneTheRollbackToolWrites) {
  // Default-constructed on purpose: this is the marker a watchdog gets when its options name no
  // other.
  const RollbackMarker marker;
  EXPECT_EQ(marker.path, "/tmp/dravik-firmware-rollback.pid");
  EXPECT_EQ(marker.owner, 0u);
}

}  // namespace
}  // namespace varnod::modules::mechanic_watchdog

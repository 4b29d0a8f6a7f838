// The private X server as the GUI tests use it: SDL starts on it without starting any
// other program.
#include "gui/glimra/testing/xvfb.h"

#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnod::gui::glimra::testing {
namespace {

namespace fs = std::filesystem;

// A bus daemon launcher first in PATH that records that it ran. A fork from SDL's start
// can hang the start under AddressSanitizer, so no start may fork one.
TEST(XvfbTest, SdlStartsWithoutLaunchingASessionBus) {
  std::string dir_template = (fs::temp_directory_path() / "xvfb_test_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const fs::path ran = dir / "ran";
  {
    std::ofstream launcher(dir / "dbus-launch");
    launcher << "#!/bin/sh\ntouch '" << ran.string() << "'\nexit 1\n";
  }
  fs::permissions(dir / "dbus-launch", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  auto x = Xvfb::Start();
  ASSERT_TRUE(x) << x.error().Message();
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_Quit();
  EXPECT_FALSE(fs::exists(ran)) << "SDL's start ran a session bus launcher";
  fs::remove_all(dir);
}

// Each test world has its own mounts, network and /tmp, so each of their servers takes
// display 0. Two dozen of them starting at the same moment must all come up.
TEST(XvfbTest, ServersStartingTogetherInPrivateWorldsAllStart) {
  constexpr int kWorlds = 24;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  struct World {
    pid_t pid;
    int result;
  };
  std::vector<World> worlds;
  for (int i = 0; i < kWorlds; ++i) {
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(result[0]);
      // Each step is told as it is reached, so that a world that stalls shows where.
      auto say = [&](const std::string& text) { (void)!::write(result[1], text.data(), text.size()); };
      auto report = [&](const std::string& text) {
        say(text);
        ::_exit(0);
      };
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) report("skip: no private namespaces here");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        report("skip: no private /tmp here");
      }
      say("world;");
      char byte;
      (void)!::read(go[0], &byte, 1);  // all start together once the parent closes its end
      auto x = Xvfb::Start();
      say(x ? "started;" : x.error().Message());
      if (x) x->reset();  // the server ends with its owner, which ends without destructors
      report(x ? "stopped" : "");
    }
    ::close(result[1]);
    worlds.push_back({pid, result[0]});
  }
  ::close(go[0]);
  ::close(go[1]);
  // Each world answers within the start's own 30 s and the stop's 5 s; one that says
  // nothing for a minute is reported and ended, so the test never outwaits its runner.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int skipped = 0;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const World& w = worlds[i];
    std::string text;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{w.result, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        text += " (no more within a minute)";
        ::kill(w.pid, SIGKILL);
        break;
      }
      char buf[512];
      const ssize_t n = ::read(w.result, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(w.result);
    ::waitpid(w.pid, nullptr, 0);
    if (text.rfind("skip:", 0) == 0) {
      ++skipped;
    } else {
      EXPECT_EQ(text, "world;started;stopped") << "world " << i;
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " worlds could not be made here";
}

}  // namespace
}  // namespace varnod::gui::glimra::testing

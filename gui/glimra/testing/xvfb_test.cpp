// The private X server as the GUI tests use it: SDL starts on it without starting any
// other program.
#include "gui/glimra/testing/xvfb.h"

#include <SDL.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
      auto report = [&](const std::string& text) {
        (void)!::write(result[1], text.data(), text.size());
        ::_exit(0);
      };
      if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) report("skip: no private namespaces here");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        report("skip: no private /tmp here");
      }
      char byte;
      (void)!::read(go[0], &byte, 1);  // all start together once the parent closes its end
      auto x = Xvfb::Start();
      const std::string text = x ? "ok" : x.error().Message();
      if (x) x->reset();  // the server ends with its owner, which ends without destructors
      report(text);
    }
    ::close(result[1]);
    worlds.push_back({pid, result[0]});
  }
  ::close(go[0]);
  ::close(go[1]);
  int skipped = 0;
  for (const World& w : worlds) {
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(w.result, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(w.result);
    ::waitpid(w.pid, nullptr, 0);
    if (text.rfind("skip:", 0) == 0) {
      ++skipped;
    } else {
      EXPECT_EQ(text, "ok");
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " worlds could not be made here";
}

}  // namespace
}  // namespace varnod::gui::glimra::testing

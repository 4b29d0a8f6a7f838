// The private X server as the GUI tests use it: SDL starts on it without starting any
// other program.
#include "gui/glimra/testing/xvfb.h"

#include <SDL.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace varnod::gui::glimra::testing

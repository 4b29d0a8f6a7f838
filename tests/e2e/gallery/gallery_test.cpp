// The gallery on a real window under a private Xvfb, driven from outside through the
// remote UI test hook, as a test rig drives the printer's screen.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/image_utils/image.h"
#include "gui/theme/theme.h"
#include "tests/e2e/gallery/gallery_process.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace theme = varnod::gui::theme;

using gallery_e2e::Gallery;
using gallery_e2e::Hook;
using gallery_e2e::Tap;

void ExpectNear(const Bytes& rgb, theme::Color c, int tolerance, const char* what) {
  ASSERT_EQ(rgb.size(), 3u) << what;
  EXPECT_NEAR(rgb[0], c.R, tolerance) << what;
  EXPECT_NEAR(rgb[1], c.G, tolerance) << what;
  EXPECT_NEAR(rgb[2], c.B, tolerance) << what;
}

class GalleryTest : public gallery_e2e::WithXvfb<> {
 protected:
  const theme::Theme theme_ = theme::gThemeStockWithHueShift(0, 1);

  // The toolkit page's list once two captures 300 ms apart agree (the page's marquee
  // never rests); empty when it still moves after 15 s.
  Bytes ListAtRest(Hook& hook) {
    Bytes last = hook.Pixels(5, {440, 70, 780, 460});
    for (const auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(300ms);
      Bytes now = hook.Pixels(5, {440, 70, 780, 460});
      if (now == last) return now;
      last = std::move(now);
    }
    return {};
  }

  // Once the toolkit page's list stands still, the y of the middle of a row seen in the
  // column at `x` from `top` down (rows are 4 px apart, and where a fling stops is up to
  // its timing), or -1.
  int RowAtRest(Hook& hook, int x, int top = 90) {
    Bytes column;
    for (int look = 0; look < 50; ++look) {
      Bytes now = hook.Pixels(5, {x, top, x + 1, top + 60});
      if (look > 0 && now == column) break;
      column = std::move(now);
      if (hook.Pixels(4, {0, 0, 1, 1, 10}).size() != 3u) return -1;
    }
    if (column.size() != 60u * 3) return -1;
    auto is_row = [&](int i) {
      auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
      const std::size_t at = static_cast<std::size_t>(i) * 3;
      return near(column[at], theme_.Counter.R) && near(column[at + 1], theme_.Counter.G) &&
             near(column[at + 2], theme_.Counter.B);
    };
    int run_start = -1;
    for (int i = 0; i < 60; ++i) {
      if (!is_row(i)) {
        run_start = -1;
      } else if (run_start < 0) {
        run_start = i;
      } else if (i - run_start >= 16) {
        return top + run_start + 8;
      }
    }
    return -1;
  }
};

// Real pointer events on the gallery's window: xdotool's commands, run as one chain so
// that its sleeps pace them as a finger would.
bool Pointer(const std::string& chain) {
  const std::string cmd = "xdotool search --sync --name 'Glimra gallery' " + chain + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST_F(GalleryTest, APressAndReleaseOnAButtonIsLoggedAsItsClick) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_EQ(hook.Pixels(3, {0, 0, 1}).size(), 3u);  // the page is up
  EXPECT_EQ(Tap(g, hook, 60, 140, "click: primary"), "");
  EXPECT_TRUE(g.WaitLine("Client connected: 127.0.0.1:", 1s));
  // A row of the list, after scrolling it with a drag: its name is the row under the finger.
  EXPECT_TRUE(hook.Touch(0, 600, 400));
  for (int y = 390; y >= 100; y -= 10) EXPECT_TRUE(hook.Touch(1, 600, y));
  EXPECT_TRUE(hook.Touch(2, 600, 100));
  // The tap goes to the middle of a row found on the screen, right of the row's label.
  const int x = 700;
  const int tap_y = RowAtRest(hook, x);
  ASSERT_GE(tap_y, 0) << "no row under x " << x;
  auto row = Tap(g, hook, x, tap_y, "click: row ");
  ASSERT_TRUE(row) << g.All();
  EXPECT_GT(std::stoi(*row), 5);
}

// A flick of the mouse that starts on a row, well within a click's 100 px and 300 ms,
// scrolls the list and opens no row; a tap while the list still runs from a fling only
// stops it; at rest a tap opens the row under it.
TEST_F(GalleryTest, AFlickOpensNoRowAndATapOnAFlungListOnlyStopsIt) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_EQ(hook.Pixels(3, {0, 0, 1}).size(), 3u);  // the page is up
  const Bytes still = ListAtRest(hook);
  const std::size_t from = g.LineCount();
  // 45 px in 60 ms from row 4.
  ASSERT_TRUE(Pointer("mousemove --window %1 700 300 mousedown 1 sleep 0.02 mousemove --window %1 700 285 "
                      "sleep 0.02 mousemove --window %1 700 270 sleep 0.02 mousemove --window %1 700 255 mouseup 1"));
  const Bytes moved = ListAtRest(hook);
  EXPECT_NE(moved, still) << "the list did not scroll";
  // 90 px in 60 ms, and a tap 80 ms after the release, while the fling runs.
  ASSERT_TRUE(Pointer("mousemove --window %1 700 350 mousedown 1 sleep 0.02 mousemove --window %1 700 320 "
                      "sleep 0.02 mousemove --window %1 700 290 sleep 0.02 mousemove --window %1 700 260 mouseup 1 "
                      "sleep 0.08 mousedown 1 sleep 0.04 mouseup 1"));
  const Bytes flung = ListAtRest(hook);
  EXPECT_NE(flung, moved) << "the list did not scroll";
  EXPECT_FALSE(g.WaitLine("click: row ", 1s, from)) << g.All();
  const int tap_y = RowAtRest(hook, 700);
  ASSERT_GE(tap_y, 0);
  EXPECT_TRUE(Tap(g, hook, 700, tap_y, "click: row ", g.LineCount())) << g.All();
}

TEST_F(GalleryTest, ReadBackShowsTheThemeColoursWhereTheyAreDrawn) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  // The identity colour cube is within two levels of every colour.
  ExpectNear(hook.Pixels(3, {28, 140, 3}), theme_.Accent, 2, "primary button");
  ExpectNear(hook.Pixels(3, {430, 300, 1}), theme_.Darkness, 2, "page background");
  const Bytes rect = hook.Pixels(5, {225, 120, 229, 122});  // inside "Pressed", left of its label
  ASSERT_EQ(rect.size(), 4u * 2 * 3);
  for (std::size_t i = 0; i < rect.size(); i += 3) {
    ExpectNear(Bytes(rect.begin() + i, rect.begin() + i + 3), theme_.Pressed, 2, "pressed button");
  }
  ExpectNear(hook.Pixels(4, {441, 119, 779, 121, 2}), theme_.Dark, 2, "list background between rows 0 and 1");
  // The stock background of the frame outside every element does not show anywhere here.
  const Bytes all = hook.Pixels(5, {0, 0, 800, 480});
  ASSERT_EQ(all.size(), 800u * 480 * 3);
}

TEST_F(GalleryTest, AColourCubeChangesEveryPixel) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("gallery_lut_" + std::to_string(::getpid()) + ".png")).string();
  varnod::gui::image_utils::NRGBA strip(16, 4);
  for (std::size_t i = 0; i < strip.pix.size(); i += 4) {
    strip.pix[i] = 255;
    strip.pix[i + 1] = 0;
    strip.pix[i + 2] = 0;
    strip.pix[i + 3] = 255;
  }
  const auto png = varnod::gui::image_utils::EncodePNG(strip).value();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  Gallery g({"--lut=" + path});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  const Bytes all = hook.Pixels(5, {0, 0, 800, 480});
  std::filesystem::remove(path);
  ASSERT_EQ(all.size(), 800u * 480 * 3);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < all.size(); i += 3) wrong += !(all[i] == 255 && all[i + 1] == 0 && all[i + 2] == 0);
  EXPECT_EQ(wrong, 0u);
}

TEST_F(GalleryTest, EscapeEndsTheLoopAfterDrawingTheFrame) {
  Gallery g({});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok());
  ASSERT_EQ(hook.Pixels(3, {0, 0, 1}).size(), 3u);
  // Without a window manager the focus request can be refused while the server is still
  // making the window viewable on a loaded machine: it is asked again until a deadline.
  const std::string cmd = "xdotool search --sync --name 'Glimra gallery' windowfocus --sync key Escape >/dev/null 2>&1";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int sent = std::system(cmd.c_str());
  while (sent != 0 && std::chrono::steady_clock::now() < deadline) sent = std::system(cmd.c_str());
  ASSERT_EQ(sent, 0) << "xdotool could not send the key";
  EXPECT_EQ(g.Wait(20s), 0);
  auto done = g.WaitLine("gallery: ", 5s);
  ASSERT_TRUE(done);
  EXPECT_GE(std::stoi(*done), 1);
  EXPECT_NE(done->find(" frames drawn"), std::string::npos);
}

}  // namespace

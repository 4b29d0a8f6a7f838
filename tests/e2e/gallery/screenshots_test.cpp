// Every page of the gallery under a private Xvfb with Mesa's software renderer, compared
// with its committed reference picture. The gallery runs repeatably (its clock steps 16 ms
// a frame from a fixed date and stops after a few seconds, its randomness is seeded) on the
// demonstration farm, so a page looks the same on every run; a small difference per pixel
// is allowed for the renderer's rounding.
//
// After a change that is meant to alter a page, the references are made again with
//   cmake --build build/test --target gallery_screenshots_update
// which runs this test with GALLERY_UPDATE_SCREENSHOTS=1: it then writes each page's
// picture into tests/e2e/gallery/screenshots/ instead of comparing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/image_utils/image.h"
#include "tests/e2e/gallery/gallery_process.h"

namespace {

using namespace std::chrono_literals;
using gallery_e2e::Bytes;
using gallery_e2e::Gallery;
using gallery_e2e::Hook;
namespace iu = varnod::gui::image_utils;

constexpr int kWidth = 800, kHeight = 480;
constexpr int kTolerance = 16;  // per channel

// The pages as the gallery names them.
const std::vector<std::string>& PageNames() {
  static const std::vector<std::string> names = {"toolkit",  "text",        "buttons", "window",
                                                 "controls", "notifications", "editors", "dashboard",
                                                 "screensaver", "nozzles",  "snow",    "profiles"};
  return names;
}

std::filesystem::path Reference(const std::string& page) {
  return std::filesystem::path(SCREENSHOTS_DIR) / (page + ".png");
}

bool Updating() {
  const char* v = std::getenv("GALLERY_UPDATE_SCREENSHOTS");
  return v != nullptr && std::string(v) == "1";
}

iu::NRGBA FromRGB(const Bytes& rgb) {
  iu::NRGBA img(kWidth, kHeight);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    img.pix[static_cast<std::size_t>(i) * 4 + 0] = rgb[static_cast<std::size_t>(i) * 3 + 0];
    img.pix[static_cast<std::size_t>(i) * 4 + 1] = rgb[static_cast<std::size_t>(i) * 3 + 1];
    img.pix[static_cast<std::size_t>(i) * 4 + 2] = rgb[static_cast<std::size_t>(i) * 3 + 2];
    img.pix[static_cast<std::size_t>(i) * 4 + 3] = 255;
  }
  return img;
}

void WritePNG(const std::filesystem::path& path, const iu::NRGBA& img) {
  auto png = iu::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                             static_cast<std::streamsize>(png->size()));
}

class ScreenshotTest : public gallery_e2e::WithXvfb<::testing::TestWithParam<std::string>> {};

TEST_P(ScreenshotTest, PageMatchesItsReference) {
  const std::string page = GetParam();
  Gallery g({"--demo_farm", "--page=" + page, "--still_after=3", "--seed=7"}, {"TZ=UTC"});
  Hook hook(g.Port());
  ASSERT_TRUE(hook.ok()) << g.All();
  ASSERT_TRUE(g.WaitLine("page: " + page, 20s));
  // The page is done once its clock has stopped and the screen stays the same over a
  // few reads: data that was on its way has been shown by then.
  Bytes shot;
  int same = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (same < 4 && std::chrono::steady_clock::now() < deadline) {
    Bytes now = hook.Screen();
    ASSERT_EQ(now.size(), static_cast<std::size_t>(kWidth * kHeight * 3));
    same = now == shot ? same + 1 : 0;
    shot = std::move(now);
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(same, 4) << "the page did not come to rest";

  const iu::NRGBA actual = FromRGB(shot);
  if (Updating()) {
    WritePNG(Reference(page), actual);
    return;
  }
  std::ifstream in(Reference(page), std::ios::binary);
  ASSERT_TRUE(in) << "no reference for " << page << " (make it with the gallery_screenshots_update target)";
  const Bytes encoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reference = iu::DecodeGeneric(encoded);
  ASSERT_TRUE(reference) << reference.error().Message();
  ASSERT_EQ(reference->width, kWidth);
  ASSERT_EQ(reference->height, kHeight);
  int wrong = 0, first_x = -1, first_y = -1, worst = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* a = &actual.pix[static_cast<std::size_t>(y * actual.stride + x * 4)];
      const std::uint8_t* r = &reference->pix[static_cast<std::size_t>(y * reference->stride + x * 4)];
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[c]) - int(r[c])));
      worst = std::max(worst, d);
      if (d > kTolerance) {
        if (wrong++ == 0) {
          first_x = x;
          first_y = y;
        }
      }
    }
  }
  if (wrong > 0) {
    const auto seen = std::filesystem::temp_directory_path() / ("gallery_" + page + "_seen.png");
    WritePNG(seen, actual);
    ADD_FAILURE() << page << ": " << wrong << " pixels differ by more than " << kTolerance << " (worst " << worst
                  << "), the first at " << first_x << "," << first_y << "; the screen is in " << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, ScreenshotTest, ::testing::ValuesIn(PageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

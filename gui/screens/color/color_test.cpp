/*
 * Checks the chart's colours and the built-in tables as data, then drives both screens through a
 * real screen manager and toolkit. Presses call the click handlers directly, and their effect is
 * looked for only after a frame, since the screens act on them in Update. Drawn pixels are read
 * back from the backend, and the same pictures are saved as PNG files for a person to look at.
 */
#include "gui/screens/color/color.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gui/glimra/renderer/color_cube.h"
#include "gui/image_utils/image.h"
#include "gui/screens/network/net_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;
using namespace std::chrono_literals;
using glimra::Color;

TEST(ColorChecker, TheChartsTwentyFourOpaquePatchesInFourPalettes) {
  const auto& p = colorCheckerPalletes();
  ASSERT_EQ(p.size(), 4u);
  // Corners of the chart and one patch inside each palette.
  EXPECT_EQ(p[0][0], (Color{110, 82, 69, 255}));
  EXPECT_EQ(p[1][4], (Color{165, 188, 84, 255}));
  EXPECT_EQ(p[2][3], (Color{245, 246, 243, 255}));
  EXPECT_EQ(p[3][5], (Color{48, 49, 50, 255}));
  for (const auto& pallete : p) {
    for (const auto& c : pallete) EXPECT_EQ(c.A, 255);
  }
}

TEST(BuiltinLuts, BothTablesDecodeToTheIdentityCube) {
  const auto& luts = builtinLuts();
  ASSERT_EQ(luts.size(), 2u);
  EXPECT_EQ(luts[0].title, "Identity (без коррекции)");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the label free.
  EXPECT_EQ(luts[1].title.rfind("HUAYUAN (сток тач", 0), 0u) << luts[1].title;
  // Both apply the identity cube, and both labels say so.
  EXPECT_NE(luts[1].title.find("без коррекции"), std::string::npos) << luts[1].title;
  // Each table goes through the toolkit's own decoder, so the comparison would also catch a strip
  // whose pixels were laid out in another order than the decoder reads.
  for (const auto& lut : luts) {
    auto decoded = glimra::decodeColorAdjustLUTPNG(lut.encoded);
    ASSERT_TRUE(decoded) << lut.title << ": " << decoded.error().Message();
    EXPECT_EQ(decoded->cubeWidth, 32);
    EXPECT_EQ(decoded->rgba, glimra::IdentityColorCube(32)) << lut.title;
  }
}

class ColorScreensTest : public nettest::NetScreenTest {
 protected:
  void SetUp() override {
    NetScreenTest::SetUp();
    // The fixture keeps its own pointers to the screens it registers, so a test can look inside
    // the same objects that the manager shows.
    StartWith(nettest::kFarmScript, [this](ScreenManager& m, ScreenTable& table) {
      grading_ = std::make_shared<ColorGradingScreen>(m);
      lut_ = std::make_shared<LutScreen>(m);
      table[si::kColorGrading] = grading_;
      table[si::kLut] = lut_;
    });
  }
  // The base is torn down first; these pointers keep both screens alive until it has finished.
  void TearDown() override {
    NetScreenTest::TearDown();
    grading_.reset();
    lut_.reset();
  }
  std::vector<Color> Pallete(int i) {
    const auto& p = colorCheckerPalletes()[static_cast<std::size_t>(i)];
    return {p.begin(), p.end()};
  }
  // No hit testing is involved: the handler runs at once on the test's thread, and the patches
  // change at the next Frame().
  void Tap() { grading_->Content()->OnClickEvent(*grading_->Content()); }
  // Draws the whole window as the toolkit does and keeps the picture in the test's output.
  void DrawAndKeep(const std::string& name) {
    glim_.Context().SetBackend(backend_);
    Frame();
    ASSERT_TRUE(glim_.RunFrameAfterInput(800, 480, 0.016));
    // Makes sure the tick really drew, so that the pixels read below belong to this frame and not
    // to an earlier one.
    ASSERT_TRUE(glim_.DrewLastTick());
    image_utils::NRGBA img(800, 480);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 800; ++x) {
        const auto px = backend_->Pixel(x, y);
        // Rows are 800 pixels of four bytes: pixel (1, 0) starts at byte 4 and pixel (0, 1) at
        // byte 3200.
        std::copy(px.begin(), px.end(), img.pix.begin() + (static_cast<std::ptrdiff_t>(y) * 800 + x) * 4);
      }
    }
    auto png = image_utils::EncodePNG(img);
    ASSERT_TRUE(png);
    const auto out = std::filesystem::path(OUTPUT_DIR) / "gui_screenshots";
    std::filesystem::create_directories(out);
    std::ofstream(out / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  }
  std::shared_ptr<ColorGradingScreen> grading_;
  std::shared_ptr<LutScreen> lut_;
};

TEST_F(ColorScreensTest, EachTapShowsTheNextPaletteAndTheFourthLeaves) {
  // The first visit ends with the palette index at 4, so the second one shows that entering the
  // screen sets it back to 0.
  for (int visit = 0; visit < 2; ++visit) {
    // A fatal assertion inside a helper returns from the helper alone; this wrapper makes the test
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(Enter(si::kControlSystemsToggles));
    ASSERT_NO_FATAL_FAILURE(Enter(si::kColorGrading));
    EXPECT_EQ(grading_->ShownPatches(), Pallete(0)) << "every visit starts with the first palette";
    for (int i = 1; i < 4; ++i) {
      Tap();
      Frame();
      EXPECT_EQ(grading_->ShownPatches(), Pallete(i));
    }
    Tap();
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  }
  // The six patches fill the screen below the header row, three a line.
  ASSERT_NO_FATAL_FAILURE(Enter(si::kControlSystemsToggles));
  ASSERT_NO_FATAL_FAILURE(Enter(si::kColorGrading));
  ASSERT_NO_FATAL_FAILURE(DrawAndKeep("24_color_grading"));
  const auto p = Pallete(0);
  // Centres of the patches: columns of about 266 px give 133, 400 and 666. Two rows of 212 px
  // leave 56 px of the 480 for the header, so their centres are 56 + 106 = 162 and 162 + 212 =
  // 374.
  const int xs[] = {133, 400, 666}, ys[] = {162, 374};
  for (int i = 0; i < 6; ++i) {
    const auto px = backend_->Pixel(xs[i % 3], ys[i / 3]);
    EXPECT_EQ((Color{px[0], px[1], px[2], px[3]}), p[static_cast<std::size_t>(i)]) << "patch " << i + 1;
  }
  // Two taps before a frame: the later palette is shown.
  ASSERT_NO_FATAL_FAILURE(Enter(si::kColorGrading));
  // The first tap offers palette 1 and the second replaces it with palette 2 in the single slot,
  // so one frame is enough to reach it.
  Tap();
  Tap();
  Frame();
  EXPECT_EQ(grading_->ShownPatches(), Pallete(2));
}

TEST_F(ColorScreensTest, AChosenTableIsAppliedToTheWholeDisplay) {
  ASSERT_NO_FATAL_FAILURE(Enter(si::kLut));
  ASSERT_NO_FATAL_FAILURE(DrawAndKeep("25_lut"));
  EXPECT_EQ(screentest::RowTexts(lut_->List()), (std::vector<std::string>{builtinLuts()[0].title, "", builtinLuts()[1].title, ""}));
  auto identity = screentest::ButtonWithText(lut_->List(), builtinLuts()[0].title);
  ASSERT_TRUE(identity);
  // Read before the press, so that the width of 32 found later can be put down to the chosen table
  // and not to an earlier state.
  const int cube_before = backend_->CubeWidth();
  identity->OnClickEvent(*identity);
  EXPECT_EQ(lut_->Pending(), 1u);
  // The screen's update takes the table from the queue here; the toolkit frame after it brings the
  // cube to the backend.
  Frame();
  ASSERT_TRUE(glim_.RunFrameAfterInput(800, 480, 0.016));
  EXPECT_NE(cube_before, 32);
  EXPECT_EQ(backend_->CubeWidth(), 32) << "applied without leaving the screen";
  // Quick taps are kept up to ten; more never hold the render thread.
  for (int i = 0; i < 12; ++i) identity->OnClickEvent(*identity);
  // The queue was empty, so presses 11 and 12 find it full and are dropped. Each frame then takes
  // one table, and ten frames empty it.
  EXPECT_EQ(lut_->Pending(), 10u);
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(lut_->Pending(), 0u);
  lut_->Back();
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kControlSystemsToggles; }));
  // The list was never scrolled, so the position saved by Back is the top.
  EXPECT_EQ(lut_->LastScroll(), 0);
}

}  // namespace
}  // namespace varnod::gui::screens

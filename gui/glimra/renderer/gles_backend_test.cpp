// The GLES 2 backend on a real window under a private Xvfb, with Mesa's software renderer.
#include "gui/glimra/renderer/gles_backend.h"

#include <GLES2/gl2.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "gui/glimra/renderer/color_cube.h"
#include "gui/glimra/renderer/render_context.h"
#include "gui/glimra/testing/gl_leaks.h"
#include "gui/glimra/testing/gles_window.h"

namespace varnod::gui::glimra {
namespace {

// The display is shared by the whole suite, while each test gets its own window, context and
// render context, so no GL object or cached state passes from one test to the next.
class GlesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_.Start(); }
  static void TearDownTestSuite() { display_.Stop(); }

  void SetUp() override {
    window_ = testing::OpenGlesWindow("gles test", 64, 48);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    // SDL also makes the new context current on this thread, which NewGLESRenderBackend requires.
    gl_ = SDL_GL_CreateContext(window_);
    ASSERT_NE(gl_, nullptr) << SDL_GetError();
  }
  // Runs after a failed SetUp too, hence the checks. The backend goes first, while the context its
  // GL objects belong to still exists; the variables are cleared because later tests in this
  // process would read them.
  void TearDown() override {
    if (ctx_.HasBackend()) ctx_.DestroyBackend();
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    ::unsetenv("DRAV_GL_COLOR_ADJUST");
    ::unsetenv("DRAV_GL_CHECK_REDRAW");
  }

  // The environment is read while the backend is made, so a test sets its variables before this
  // call.
  void Install(GlesOptions o = {}) {
    auto b = NewGLESRenderBackend(window_, o);
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = *b;
    ctx_.SetBackend(backend_);
  }

  // One frame: clear to `bg`, fill `rect` with `fg`, present; returns the pixels of
  // the whole window read during present.
  std::vector<std::uint8_t> Frame(std::array<std::uint8_t, 4> bg, SDL_Rect rect,
                                  std::array<std::uint8_t, 4> fg, const SDL_Rect* clip = nullptr) {
    EXPECT_TRUE(ctx_.BeginFrame(64, 48));
    EXPECT_TRUE(ctx_.SetDrawColor(bg[0], bg[1], bg[2], bg[3]));
    EXPECT_TRUE(ctx_.Clear());
    // A null clip matters as well: the clip state outlives BeginFrame, so the clip of an earlier
    // frame would otherwise still cut this one.
    EXPECT_TRUE(ctx_.SetClipRect(clip));
    EXPECT_TRUE(ctx_.SetDrawColor(fg[0], fg[1], fg[2], fg[3]));
    EXPECT_TRUE(ctx_.FillRect(&rect));
    std::vector<std::uint8_t> px;
    // The capture runs after the colour pass and before the swap; after a swap the back buffer's
    // content is no longer defined.
    ctx_.PresentWithCapture([&] { px = ctx_.ReadPixels(SDL_Rect{0, 0, 64, 48}).value(); });
    return px;
  }

  // Three bytes a pixel, 64 pixels a row, top row first: (40, 40) starts at byte (40 * 64 + 40) *
  // 3 = 7800.
  static std::array<int, 3> At(const std::vector<std::uint8_t>& px, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }

  static testing::GlesSuiteDisplay display_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  std::shared_ptr<QuadBackend> backend_;
  RenderContext ctx_;
};

testing::GlesSuiteDisplay GlesTest::display_;

TEST_F(GlesTest, DrawsFillsClipsAndReadsBackTopRowFirst) {
  Install();
  const SDL_Rect clip{10, 10, 20, 20};
  const auto px = Frame({0, 0, 0, 255}, SDL_Rect{0, 0, 64, 48}, {255, 255, 255, 255}, &clip);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The fill covers the window, so the clip alone decides: 20 pixels from 10 on end at 29, and
      // 30 is already outside.
      const bool inside = x >= 10 && x <= 29 && y >= 10 && y <= 29;
      ASSERT_EQ(At(px, x, y)[0] > 250, inside) << x << "," << y << " " << At(px, x, y)[0];
    }
  }
  // GL counts rows from the bottom, so a read that was not turned over would show this line in row
  // 47 instead of row 0.
  const auto top = Frame({0, 0, 0, 255}, SDL_Rect{0, 0, 64, 1}, {200, 0, 0, 255});
  EXPECT_GE(At(top, 5, 0)[0], 198);
  EXPECT_LE(At(top, 5, 1)[0], 2);
}

TEST_F(GlesTest, TexturesAreSampledFromTheAtlas) {
  Install();
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {0, 180, 0, 255});
  TexturePtr t = backend_->createTextureFromRGBA(4, 4, rgba, AtlasClassText).value();
  ASSERT_TRUE(ctx_.BeginFrame(64, 48));
  ASSERT_TRUE(ctx_.SetDrawColor(0, 0, 0, 255));
  ASSERT_TRUE(ctx_.Clear());
  const SDL_Rect dst{20, 20, 8, 8};
  ASSERT_TRUE(ctx_.Copy(t.get(), nullptr, &dst));
  std::vector<std::uint8_t> px;
  ctx_.PresentWithCapture([&] { px = ctx_.ReadPixels(SDL_Rect{0, 0, 64, 48}).value(); });
  EXPECT_NEAR(At(px, 24, 24)[1], 180, 3);
  // The corner pixel's centre falls a quarter texel inside the picture, where linear filtering
  // also reads the texels around its atlas slot. Empty neighbours would pull the 180 down well
  // beyond the tolerance.
  EXPECT_NEAR(At(px, 20, 20)[1], 180, 3);
  // Eight pixels from 20 on end at 27, so columns 19 and 28 are the first ones outside.
  EXPECT_LE(At(px, 19, 24)[1], 2);
  EXPECT_LE(At(px, 28, 24)[1], 2);
}

TEST_F(GlesTest, ColourCubeChangesEveryPixel) {
  Install();
  const GlesState before = InspectGLES(*backend_);
  EXPECT_TRUE(before.postProcessEnabled);
  EXPECT_EQ(before.postColorCubeWidth, 64);
  // The identity cube keeps the colours up to its rounding.
  auto px = Frame({30, 120, 220, 255}, SDL_Rect{0, 0, 1, 1}, {30, 120, 220, 255});
  EXPECT_NEAR(At(px, 40, 40)[0], 30, 3);
  EXPECT_NEAR(At(px, 40, 40)[1], 120, 3);
  EXPECT_NEAR(At(px, 40, 40)[2], 220, 3);
  // Channels at the ends of the scale sit at the edges of the cube's tiles.
  for (std::array<std::uint8_t, 4> c : {std::array<std::uint8_t, 4>{255, 203, 78, 255}, {0, 255, 255, 255},
                                        {255, 255, 255, 255}, {255, 0, 0, 255}}) {
    // The one-pixel fill has the background's colour, so the frame is uniform and any pixel can
    // stand for it.
    px = Frame(c, SDL_Rect{0, 0, 1, 1}, c);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(At(px, 40, 40)[k], c[k], 3) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
  }
  const GlesState framed = InspectGLES(*backend_);
  Frame({0, 0, 0, 255}, SDL_Rect{0, 0, 1, 1}, {1, 1, 1, 255});
  EXPECT_EQ(InspectGLES(*backend_).postFramebuffer, framed.postFramebuffer);

  // The empty table has a wrong size as well; the message shows that the width is judged first.
  EXPECT_EQ(ctx_.SetColorAdjustLUT(1, {}).error().Message(), "invalid color cube width 1");
  // Width 2 needs 2 * 2 * 2 entries of 4 bytes, 32 in all, so this table is one byte short.
  EXPECT_EQ(ctx_.SetColorAdjustLUT(2, std::vector<std::uint8_t>(31)).error().Message(),
            "invalid color cube byte size 31, expected 32");
  std::vector<std::uint8_t> red;
  // All 4096 entries are red, so whatever the scene holds must come out red. A pixel of another
  // colour is one the pass missed.
  for (int i = 0; i < 16 * 16 * 16; ++i) red.insert(red.end(), {255, 0, 0, 255});
  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, red));
  EXPECT_EQ(InspectGLES(*backend_).postColorCubeWidth, 16);
  px = Frame({30, 120, 220, 255}, SDL_Rect{5, 5, 10, 10}, {250, 250, 250, 255});
  for (std::size_t i = 0; i < px.size(); i += 3) {
    ASSERT_EQ(px[i], 255) << i;
    ASSERT_EQ(px[i + 1], 0) << i;
    ASSERT_EQ(px[i + 2], 0) << i;
  }
  // Three tables in a row keep two cube textures: the newest and the one before.
  const GlesState one = InspectGLES(*backend_);
  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, red));
  const GlesState two = InspectGLES(*backend_);
  // The former newest cube moves to the second slot and stays alive, so the new one must have a
  // name of its own.
  EXPECT_EQ(two.postColorCube1, one.postColorCube0);
  EXPECT_NE(two.postColorCube0, one.postColorCube0);
}

// The built-in table and the cubes before any table change no colour: the scene is shown
// as it is, without the pass (which costs more than the rest of a frame on a software
// renderer); a table that changes colours brings the pass back, and the identity ends it.
TEST_F(GlesTest, AnIdentityTableShowsTheSceneWithoutThePass) {
  Install();
  // With tracking on, the frames in the loop below redraw only what changed, which must also work
  // with the pass skipped.
  backend_->SetDamageTracking(true);
  EXPECT_TRUE(InspectGLES(*backend_).colorPassSkipped);
  auto px = Frame({31, 119, 221, 255}, SDL_Rect{5, 5, 10, 10}, {7, 250, 3, 255});
  // Compared exactly, unlike in the test above: without the pass there is no cube rounding to
  // allow for.
  EXPECT_EQ(At(px, 40, 40), (std::array<int, 3>{31, 119, 221}));
  EXPECT_EQ(At(px, 8, 8), (std::array<int, 3>{7, 250, 3}));
  EXPECT_EQ(InspectGLES(*backend_).colorPassesDrawn, 0u);

  std::vector<std::uint8_t> red;
  for (int i = 0; i < 16 * 16 * 16; ++i) red.insert(red.end(), {255, 0, 0, 255});
  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, red));
  EXPECT_FALSE(InspectGLES(*backend_).colorPassSkipped);
  // These are the quads of the frame before, in which ComputeDamage finds no difference. The new
  // table alone must turn the whole window red.
  px = Frame({31, 119, 221, 255}, SDL_Rect{5, 5, 10, 10}, {7, 250, 3, 255});
  EXPECT_EQ(At(px, 40, 40), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(At(px, 8, 8), (std::array<int, 3>{255, 0, 0}));
  EXPECT_GT(InspectGLES(*backend_).colorPassesDrawn, 0u);

  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, IdentityColorCube(16)));
  EXPECT_TRUE(InspectGLES(*backend_).colorPassSkipped);
  const auto passes = InspectGLES(*backend_).colorPassesDrawn;
  // The first round repeats the old quads and must lose the red everywhere. In the second the fill
  // moves from columns 5..14 to 6..15: column 5 returns to the background, 15 is entered and 14
  // stays covered.
  for (int f = 0; f < 2; ++f) {
    px = Frame({31, 119, 221, 255}, SDL_Rect{5 + f, 5, 10, 10}, {7, 250, 3, 255});
    EXPECT_EQ(At(px, 40, 40), (std::array<int, 3>{31, 119, 221})) << f;
    const std::array<int, 3> fg{7, 250, 3}, bg{31, 119, 221};
    EXPECT_EQ(At(px, 14, 8), fg) << f;
    EXPECT_EQ(At(px, 5, 8), f == 0 ? fg : bg) << f;
    EXPECT_EQ(At(px, 15, 8), f == 0 ? bg : fg) << f;
  }
  EXPECT_EQ(InspectGLES(*backend_).colorPassesDrawn, passes);
}

TEST_F(GlesTest, ACaptureShowsTheColourPassWhateverWasRedrawn) {
  Install();
  backend_->SetDamageTracking(true);
  std::vector<std::uint8_t> red;
  for (int i = 0; i < 16 * 16 * 16; ++i) red.insert(red.end(), {255, 0, 0, 255});
  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, red));
  // The first frame is redrawn whole; the next ones change nothing, then one small
  // rectangle: each capture must still read the adjusted frame, not the scene under it.
  const SDL_Rect moved[] = {{5, 5, 10, 10}, {5, 5, 10, 10}, {5, 5, 10, 10}, {6, 5, 10, 10}, {6, 5, 10, 10}};
  for (std::size_t f = 0; f < std::size(moved); ++f) {
    const auto px = Frame({30, 120, 220, 255}, moved[f], {250, 250, 250, 255});
    for (std::size_t i = 0; i < px.size(); i += 3) {
      // Neither scene colour is red, so a pixel shown without the pass fails here.
      ASSERT_EQ((std::array<int, 3>{px[i], px[i + 1], px[i + 2]}), (std::array<int, 3>{255, 0, 0}))
          << "frame " << f << ", pixel " << i / 3;
    }
  }
}

// DRAV_GL_CHECK_REDRAW=1 draws every partial frame whole beside it on the device and
// compares the two, with the scene in the window and in the colour pass's target; a pixel
// changed behind the backend's back is found.
TEST_F(GlesTest, TheWholeFrameCheckComparesEachPartialFrameOnTheDevice) {
  ::setenv("DRAV_GL_CHECK_REDRAW", "1", 1);
  Install();
  backend_->SetDamageTracking(true);
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {0, 180, 0, static_cast<std::uint8_t>(i * 16)});
  TexturePtr t = backend_->createTextureFromRGBA(4, 4, rgba, AtlasClassText).value();
  // Both shapes move each time, the box right and the picture left, so every later frame has
  // damage in two places. The Clear is needed: checkWholeFrame passes over a frame without one.
  auto frame = [&](int x) {
    ASSERT_TRUE(ctx_.BeginFrame(64, 48));
    ASSERT_TRUE(ctx_.SetDrawColor(30, 120, 220, 255));
    ASSERT_TRUE(ctx_.Clear());
    ASSERT_TRUE(ctx_.SetDrawColor(250, 250, 250, 255));
    const SDL_Rect box{x, 5, 10, 10};
    ASSERT_TRUE(ctx_.FillRect(&box));
    const SDL_Rect dst{40 - x, 20, 8, 8};
    ASSERT_TRUE(ctx_.Copy(t.get(), nullptr, &dst));
    ctx_.Present();
  };
  // No table is installed yet, so the pass is skipped and the scene is drawn in the window itself.
  for (int x = 0; x < 4; ++x) frame(x);
  std::vector<std::uint8_t> table;
  for (int b = 0; b < 16; ++b) {
    for (int g = 0; g < 16; ++g) {
      for (int r = 0; r < 16; ++r) {
        // Red varies fastest and is inverted, 0 giving 255 and 15 giving 0; green and blue keep
        // their values. The table therefore changes colours and brings the pass into use.
        table.insert(table.end(), {static_cast<std::uint8_t>(255 - r * 17), static_cast<std::uint8_t>(g * 17),
                                   static_cast<std::uint8_t>(b * 17), 255});
      }
    }
  }
  ASSERT_TRUE(ctx_.SetColorAdjustLUT(16, table));
  for (int x = 4; x < 8; ++x) frame(x);
  // Four frames on each side of the table change; the first, drawn whole, is compared too.
  EXPECT_EQ(backend_->WholeFrameChecks().framesCompared, 8u);
  EXPECT_EQ(backend_->WholeFrameChecks().framesDiffering, 0u) << backend_->WholeFrameChecks().firstDifference;
  // The scene is in the colour pass's target now: a pixel of it changed there.
  glBindFramebuffer(GL_FRAMEBUFFER, InspectGLES(*backend_).postFramebuffer);
  glEnable(GL_SCISSOR_TEST);
  // Scissor rows count from the bottom: row 40 from the top is 48 - 1 - 40 = 7. The next frame's
  // shapes stay clear of (50, 40), so its partial redraw leaves the black pixel for the check to
  // find.
  glScissor(50, 48 - 1 - 40, 1, 1);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  frame(8);
  EXPECT_EQ(backend_->WholeFrameChecks().framesDiffering, 1u);
  // Only the beginning is compared, because the list of redrawn rectangles follows it.
  EXPECT_TRUE(backend_->WholeFrameChecks().firstDifference.starts_with(
      "frame 9: 1 pixels differ from the frame drawn whole, within 50,40 1x1; drawn: "))
      << backend_->WholeFrameChecks().firstDifference;
}

TEST_F(GlesTest, ColourPassCanBeTurnedOff) {
  ::setenv("DRAV_GL_COLOR_ADJUST", "0", 1);
  Install();
  EXPECT_FALSE(InspectGLES(*backend_).postProcessEnabled);
  // The table itself is valid, so the refusal can only come from the pass being off.
  EXPECT_EQ(ctx_.SetColorAdjustLUT(2, IdentityColorCube(2)).error().Message(),
            "color adjust postprocess is disabled");
  const auto px = Frame({0, 0, 0, 255}, SDL_Rect{0, 0, 64, 48}, {10, 200, 30, 255});
  EXPECT_EQ(At(px, 3, 3), (std::array<int, 3>{10, 200, 30}));
  // Read after a frame has been shown: still no target was made for the pass.
  EXPECT_EQ(InspectGLES(*backend_).postFramebuffer, 0u);
}

TEST_F(GlesTest, OnlyTheSingleCharacterZeroTurnsThePassOff) {
  for (const char* v : {"00", "false"}) {
    ::setenv("DRAV_GL_COLOR_ADJUST", v, 1);
    Install();
    EXPECT_TRUE(InspectGLES(*backend_).postProcessEnabled) << v;
    ctx_.DestroyBackend();
  }
}

TEST_F(GlesTest, AReducedTextureSizeShrinksTheAtlas) {
  GlesOptions o;
  o.max_texture_size = 2048;
  Install(o);
  EXPECT_EQ(InspectGLES(*backend_).atlasSize, 2048);
  EXPECT_EQ(backend_->Atlas().Pool(AtlasClassText)->freeRects[0].h, 614);
  // The data is exactly as long as needed, so the refusal comes from the atlas. The picture is one
  // texel narrower than the atlas and still does not fit.
  auto big = backend_->createTextureFromRGBA(2047, 1, std::vector<std::uint8_t>(2047 * 4), AtlasClassDefault);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "texture 2047x1 exceeds mega atlas dimensions 2048x2048");
}

TEST_F(GlesTest, DestroyTwiceIsHarmless) {
  Install();
  backend_->Destroy();
  // By now the queue is empty and the atlas cleared. ctx_ still holds the backend, so TearDown
  // comes to it once more.
  backend_->Destroy();
  EXPECT_EQ(backend_->Atlas().Size(), 0);
}

}  // namespace
}  // namespace varnod::gui::glimra

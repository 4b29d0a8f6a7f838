/*
 * Runs the picture element through the toolkit's test backend and looks at what comes out: the
 * quads and pixels of a frame, the texture's reference count, the log lines and the decoded
 * source. A texture is made only when a frame is drawn, so the texture tests set a size and call
 * Draw before they look at Texture or at a cache entry. The blend mode is shared by the whole
 * process, which is why the fixture puts it back after each test.
 */
#include "gui/glimra/image.h"

#include <webp/encode.h>

#include <cmath>

#include "gui/glimra/test_util.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::glimra {
namespace {

using testutil::ToolkitTest;

// Fills the picture with one colour. Pixel i starts at byte i * 4, so the copy relies on rows of
// four-byte pixels without padding.
std::vector<std::uint8_t> Png(int w, int h, std::array<std::uint8_t, 4> px) {
  NRGBA img(w, h);
  for (int i = 0; i < w * h; ++i) std::copy(px.begin(), px.end(), img.pix.begin() + i * 4);
  return image_utils::EncodePNG(img).value();
}

class ImageTest : public ToolkitTest {
 protected:
  // Without this, the test that sets the mode to 0 would leave the straight-alpha fallback on for
  // the tests that run after it.
  void TearDown() override {
    SetToolkitPremultipliedBlendMode(PremultipliedBlendMode());
    ToolkitTest::TearDown();
  }
};

// The square picture is limited by the height: 50 by 50 in a box of 100 by 50, which leaves (100 -
// 50) / 2 = 25 on each side.
TEST_F(ImageTest, FitsCentredKeepingTheRatio) {
  auto img = newImage(Png(4, 4, {255, 0, 0, 255}), false, 0, false);
  ASSERT_NE(img, nullptr);
  img->SetPosition({0, 0});
  img->SetSize({100, 50});
  Draw(img);
  ASSERT_EQ(backend_->FrameQuads().size(), 1u);
  const QuadCmd& q = backend_->FrameQuads()[0];
  // The positions are x, y pairs: entries 0 and 1 are the top left corner, 2 is the right edge and
  // 5 the bottom.
  EXPECT_EQ(q.pos[0], 25);
  EXPECT_EQ(q.pos[1], 0);
  EXPECT_EQ(q.pos[2], 75);
  EXPECT_EQ(q.pos[5], 50);
  EXPECT_EQ(At(50, 25), (testutil::Px{255, 0, 0, 255}));
  EXPECT_TRUE(img->UsesPremultipliedAlpha());
}

TEST_F(ImageTest, AFreedPictureDrawsNothingAndSaysNothing) {
  // A screen kept across entries frees its picture at exit and gets the next one later:
  // the frames between draw an empty box, which is no failure.
  auto img = newImage(Png(4, 4, {255, 0, 0, 255}), false, 0, false);
  ASSERT_NE(img, nullptr);
  img->SetPosition({0, 0});
  img->SetSize({100, 50});
  Draw(img);
  img->Free();
  // More than one frame, since a failure could be reported on a later one.
  for (int i = 0; i < 3; ++i) Draw(img);
  EXPECT_TRUE(backend_->FrameQuads().empty());
  EXPECT_TRUE(failures_->empty()) << ::testing::PrintToString(*failures_);
}

TEST_F(ImageTest, SameBytesAndSizeShareOneTexture) {
  const auto bytes = Png(3, 3, {0, 255, 0, 255});
  auto a = newImage(bytes, false, 0, false);
  auto b = newImage(bytes, false, 0, false);
  a->SetSize({30, 30});
  b->SetSize({30, 30});
  b->SetPosition({40, 0});
  Draw(ElementList{a, b});
  ASSERT_EQ(a->Texture, b->Texture);
  // The key holds the drawn size, not the picture's own 3 by 3; a square picture fills the 30 by
  // 30 box exactly.
  const imageTextureCacheKey key{ctx_.BackendID(), a->SourceCacheKey, 30, 30, 0};
  EXPECT_EQ(ImageTextureRefCount(key), 2);
  a->Free();
  EXPECT_EQ(ImageTextureRefCount(key), 1);
  b->Free();
  EXPECT_EQ(ImageTextureRefCount(key), -1);  // destroyed
  // Opacity alone makes no new texture; a new size does.
  auto c = newImage(bytes, true, 0, false);
  c->SetSize({30, 30});
  Draw(c);
  const TexturePtr first = c->Texture;
  c->SetOpacity(0.3);
  Draw(c);
  EXPECT_EQ(c->Texture, first);
  c->SetSize({31, 31});
  Draw(c);
  EXPECT_NE(c->Texture, first);
  const imageTextureCacheKey constant{ctx_.BackendID(), c->SourceCacheKey, 30, 30, 0};
  // The count 0 differs from the -1 above: no element uses the 30 by 30 texture now that c has
  // moved on to 31 by 31, yet its entry is still there.
  EXPECT_EQ(ImageTextureRefCount(constant), 0);  // kept: the constant cache
}

TEST_F(ImageTest, UndecodableBytesGiveNoElementAndOneLogLine) {
  const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
  EXPECT_EQ(newImage(junk, false, 0, false), nullptr);
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so the decoder's own text
  // after the bracket stays free to change.
  EXPECT_EQ(log[0].rfind("failed to decode image as webp (", 0), 0u);
}

TEST_F(ImageTest, WebPDecodes) {
  const std::uint8_t px[8] = {1, 2, 3, 255, 4, 5, 6, 255};
  std::uint8_t* out = nullptr;
  // The stride is 8 bytes, two pixels of four bytes each.
  const std::size_t n = WebPEncodeLosslessRGBA(px, 2, 1, 8, &out);
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  auto img = newImage(bytes, false, 0, false);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->XToYRatio, 2);
}

TEST_F(ImageTest, RawPictures) {
  EXPECT_NE(NewFromRAW(std::vector<Color>(6), 2, 3), nullptr);
  EXPECT_EQ(NewFromRAW(std::vector<Color>(6), 2.5, 3), nullptr);
  EXPECT_EQ(NewFromRAW(std::vector<Color>(5), 2, 3), nullptr);
  // Zero times three matches the empty list, so the count alone would let this through; the size
  // itself has to be refused.
  EXPECT_EQ(NewFromRAW(std::vector<Color>(0), 0, 3), nullptr);
  EXPECT_EQ(NewFromRAW(std::vector<Color>(0), std::nan(""), 3), nullptr);
}

TEST_F(ImageTest, RotationNormalises) {
  struct Case {
    double in, out;
  };
  // The last case is the subtle one: -1e-20 + 360 rounds to exactly 360 in a double, which has to
  // become 0 like a full turn.
  for (const Case& c : {Case{-30, 330}, Case{360, 0}, Case{std::nan(""), 0}, Case{INFINITY, 0}, Case{725, 5},
                        Case{-1e-20, 0}}) {
    EXPECT_EQ(normalizeThemeRotation(c.in), c.out) << c.in;
  }
}

TEST_F(ImageTest, WithoutThePremultipliedModeTheTextureIsRebuiltStraight) {
  SetToolkitPremultipliedBlendMode(static_cast<SDL_BlendMode>(0));
  auto img = newImage(Png(2, 2, {200, 100, 50, 128}), false, 0, false);
  img->SetSize({2, 2});
  Draw(ElementList{img}, {0, 0, 0, 255});
  EXPECT_FALSE(img->UsesPremultipliedAlpha());
  EXPECT_EQ(img->Texture->blendMode, SDL_BLENDMODE_BLEND);
  EXPECT_EQ(img->Texture->colorModR, 255);
  const auto px = At(0, 0);
  // 200 * 128 / 255 is about 100.
  EXPECT_NEAR(px[0], 100, 2);  // 200 at half alpha over black
}

TEST_F(ImageTest, ThemedPicturesFollowTheHueShift) {
  const auto bytes = Png(1, 1, {100, 127, 255, 255});
  auto plain = newImage(bytes, false, 0, false);
  auto themed = newImage(bytes, false, 180, true);
  ASSERT_NE(plain->Source, themed->Source);
  // Blue is the strongest channel of the source colour; half a turn of the hue makes red stronger
  // than blue.
  EXPECT_GT(themed->Source->At(0, 0)[0], themed->Source->At(0, 0)[2]);
  EXPECT_EQ(themed->ThemeRotation(), 180);
}

}  // namespace
}  // namespace varnod::gui::glimra

/*
 * Checks the surface conversion, the error messages and the resampler on tiny pictures built pixel
 * by pixel. Pixels that go through a surface are read back as raw bytes, so the tests cover the
 * channel order as well as the arithmetic. No renderer or window is set up.
 */
#include "gui/glimra/supersample.h"

#include <gtest/gtest.h>

namespace varnod::gui::glimra {
namespace {

using Px = std::array<std::uint8_t, 4>;

// Steps by pitch between rows, since a surface row may be longer than its pixels; x and y must lie
// inside the surface.
Px SurfacePixel(SDL_Surface* s, int x, int y) {
  const auto* p = static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(SupersampleTest, UnpremultiplyTable) {
  struct Case {
    Px in, out;
  };
  // The rows cover ordinary rounding, a colour above its alpha (510 limited to 255), alpha 0
  // clearing the colour, and opaque pixels passing through unchanged.
  const Case cases[] = {
      {{64, 32, 0, 128}, {128, 64, 0, 128}},
      {{200, 0, 0, 100}, {255, 0, 0, 100}},
      {{9, 9, 9, 0}, {0, 0, 0, 0}},
      {{10, 20, 30, 255}, {10, 20, 30, 255}},
  };
  NRGBA img(4, 1);
  for (int i = 0; i < 4; ++i) std::copy(cases[i].in.begin(), cases[i].in.end(), img.At(i, 0));
  // The copy into the surface leaves alpha alone, so the premultiplied inputs arrive there exactly
  // as listed.
  SurfacePtr s = createSurfaceFromNRGBA(&img).value();
  ASSERT_TRUE(unpremultiplySurfaceRGBA(s.get()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(SurfacePixel(s.get(), i, 0), cases[i].out) << i;
}

TEST(SupersampleTest, Errors) {
  EXPECT_EQ(unpremultiplySurfaceRGBA(nullptr).error().Message(), "surface is nil");
  // Also 32 bits per pixel, so it is the format check and not the pixel size that refuses it.
  SDL_Surface* other = SDL_CreateRGBSurfaceWithFormat(0, 2, 2, 32, SDL_PIXELFORMAT_ARGB8888);
  const auto err = unpremultiplySurfaceRGBA(other).error().Message();
  SDL_FreeSurface(other);
  EXPECT_EQ(err, "surface format SDL_PIXELFORMAT_ARGB8888 is not RGBA32");
  EXPECT_EQ(createSurfaceFromNRGBA(nullptr).error().Message(), "image is nil");
  NRGBA empty;
  EXPECT_EQ(createSurfaceFromNRGBA(&empty).error().Message(), "invalid image size 0x0");
  EXPECT_EQ(resampleImageRGBA(nullptr, 1, 1).error().Message(), "source image is nil");
  NRGBA one(1, 1);
  EXPECT_EQ(resampleImageRGBA(&one, 0, 3).error().Message(), "invalid target size 0x3");
}

TEST(SupersampleTest, ResamplingGivesPremultipliedColours) {
  NRGBA img(4, 4);
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t px[4] = {200, 100, 0, 128};
    std::copy(px, px + 4, img.At(i % 4, i / 4));
  }
  // In a picture of one colour the filter has nothing to blend, leaving just the
  // premultiplication: 200 × 128 / 255 is about 100 and 100 × 128 / 255 about 50. The tolerance of
  // 1 allows for rounding in the filter.
  const NRGBA half = resampleImageRGBA(&img, 2, 2).value();
  ASSERT_EQ(half.width, 2);
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t* p = half.At(i % 2, i / 2);
    EXPECT_NEAR(p[0], 100, 1);
    EXPECT_NEAR(p[1], 50, 1);
    EXPECT_EQ(p[3], 128);
  }
  // A hard edge rings with the cubic kernel, but a colour never exceeds its alpha.
  NRGBA edge(8, 1);
  for (int x = 0; x < 8; ++x) {
    const std::uint8_t v = x < 4 ? 0 : 255;
    const std::uint8_t px[4] = {v, v, v, static_cast<std::uint8_t>(x < 4 ? 255 : 255)};
    std::copy(px, px + 4, edge.At(x, 0));
  }
  const NRGBA wide = resampleImageRGBA(&edge, 24, 1).value();
  for (int x = 0; x < 24; ++x) EXPECT_LE(wide.At(x, 0)[0], wide.At(x, 0)[3]);
}

}  // namespace
}  // namespace varnod::gui::glimra

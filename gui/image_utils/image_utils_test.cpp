/*
 * Checks the image operations from encoded bytes to encoded bytes: small pictures are built by
 * hand, encoded, changed, and decoded again for comparison. The comparison covers size, stride and
 * each pixel byte, which works because PNG is lossless.
 */
#include "gui/image_utils/image_utils.h"

#include <webp/encode.h>

#include <gtest/gtest.h>

namespace varnod::gui::image_utils {
namespace {

// Pixels are given row by row from the top left. Passing fewer than w * h leaves the rest zero;
// passing more would write beyond the buffer.
NRGBA Picture(int w, int h, std::initializer_list<std::array<std::uint8_t, 4>> pixels) {
  NRGBA img(w, h);
  std::size_t i = 0;
  for (const auto& p : pixels) {
    for (int k = 0; k < 4; ++k) img.pix[i * 4 + k] = p[k];
    ++i;
  }
  return img;
}

Bytes Png(const NRGBA& img) { return EncodePNG(img).value(); }

NRGBA Decode(const Bytes& b) { return decodeToNRGBA(b).value(); }

TEST(ImageUtilsTest, MultiplyByColorTintsVisiblePixelsOnly) {
  // The second pixel shows the rounding: 200 × 100 / 255 is 78 and 100 × 127 / 255 is 49. The
  // third is fully transparent and must keep its 9s, and the tint's alpha of 0 must have no
  // effect.
  Bytes b = Png(Picture(3, 1, {{255, 255, 255, 255}, {200, 100, 50, 128}, {9, 9, 9, 0}}));
  MultiplyByColor(&b, {100, 127, 255, 0});
  const NRGBA out = Decode(b);
  EXPECT_EQ(out, Picture(3, 1, {{100, 127, 255, 255}, {78, 49, 50, 128}, {9, 9, 9, 0}}));

  Bytes half = Png(Picture(1, 1, {{200, 100, 50, 128}}));
  MultiplyByColor(&half, {128, 128, 128, 255});
  EXPECT_EQ(Decode(half), Picture(1, 1, {{100, 50, 25, 128}}));
}

TEST(ImageUtilsTest, DiagonalSplitGivesTheCornerTriangleTheFirstColour) {
  NRGBA white(4, 4);
  for (auto& v : white.pix) v = 255;
  Bytes b = Png(white);
  MultiplyByDiagonalColors(&b, {255, 0, 0, 255}, {0, 0, 255, 255});
  const NRGBA out = Decode(b);
  int first = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Red is 255 under the first colour and 0 under the second, so this one channel tells them
      // apart.
      const bool is_first = out.At(x, y)[0] == 255;
      EXPECT_EQ(is_first, x + y <= 2) << x << "," << y;
      first += is_first;
    }
  }
  // The rows hold 3, 2, 1 and 0 pixels of the first colour.
  EXPECT_EQ(first, 6);
}

TEST(ImageUtilsTest, FlipHorizontalMirrorsEachRow) {
  Bytes b = Png(Picture(3, 2, {{1, 0, 0, 255}, {2, 0, 0, 255}, {3, 0, 0, 255},
                               {4, 0, 0, 255}, {5, 0, 0, 255}, {6, 0, 0, 255}}));
  FlipHorizontal(&b);
  EXPECT_EQ(Decode(b), Picture(3, 2, {{3, 0, 0, 255}, {2, 0, 0, 255}, {1, 0, 0, 255},
                                      {6, 0, 0, 255}, {5, 0, 0, 255}, {4, 0, 0, 255}}));
}

TEST(ImageUtilsTest, BytesThatAreNoImageAreLeftAlone) {
  // The inputs fail at different stages: the empty one before decoding, "hello" at the format
  // checks, and the last one inside the PNG decoder, since its signature is right but no image
  // follows.
  for (Bytes b : {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0}}) {
    const Bytes before = b;
    MultiplyByColor(&b, {1, 2, 3, 4});
    MultiplyByDiagonalColors(&b, {1, 2, 3, 4}, {5, 6, 7, 8});
    FlipHorizontal(&b);
    EXPECT_EQ(b, before);
  }
  MultiplyByColor(nullptr, {1, 2, 3, 4});  // no reference: nothing happens
}

TEST(ImageUtilsTest, WebPComesBackAsPNG) {
  const NRGBA src = Picture(2, 1, {{10, 20, 30, 255}, {40, 50, 60, 128}});
  std::uint8_t* out = nullptr;
  // Lossless encoding is needed here, as the exact pixel values are compared after the flip.
  const std::size_t n = WebPEncodeLosslessRGBA(src.pix.data(), 2, 1, src.stride, &out);
  ASSERT_GT(n, 0u);
  Bytes b(out, out + n);
  WebPFree(out);
  FlipHorizontal(&b);
  ASSERT_GE(b.size(), 8u);
  // The second byte of a PNG signature is 'P', while a WebP file starts with "RIFF" and has 'I'
  // there.
  EXPECT_EQ(b[1], 'P');
  EXPECT_EQ(Decode(b), Picture(2, 1, {{40, 50, 60, 128}, {10, 20, 30, 255}}));
}

TEST(ImageUtilsTest, PNGOutputIsDeterministic) {
  const NRGBA img = Picture(2, 2, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
  EXPECT_EQ(Png(img), Png(img));
  // The low alpha values would lose colour precision if the round trip premultiplied them.
  EXPECT_EQ(Decode(Png(img)), img);
}

}  // namespace
}  // namespace varnod::gui::image_utils

/*
 * Recolours or mirrors an encoded image in place. Each public operation passes a pixel function to
 * Rewrite, which decodes the bytes, runs the function and encodes the result as PNG. The caller's
 * bytes are replaced as the last step, once everything before it has succeeded.
 */
#include "gui/image_utils/image_utils.h"

#include <utility>

namespace varnod::gui::image_utils {
namespace {

// Widening to unsigned keeps the product, at most 65025, from overflowing; the division rounds
// down. For example 100 × 127 / 255 gives 49, and k = 255 leaves c unchanged.
std::uint8_t Mul(std::uint8_t c, std::uint8_t k) {
  return static_cast<std::uint8_t>(static_cast<unsigned>(c) * k / 255);
}

// The pixel's own alpha stays as it is, and the alpha of `c` is not used.
void Tint(std::uint8_t* px, theme::Color c) {
  if (px[3] == 0) return;
  px[0] = Mul(px[0], c.R);
  px[1] = Mul(px[1], c.G);
  px[2] = Mul(px[2], c.B);
}

// Decodes, lets `change` work on the picture and writes the PNG back; any failure keeps
// the caller's bytes.
template <typename F>
void Rewrite(Bytes* bytes, F&& change) {
  if (bytes == nullptr || bytes->empty()) return;
  auto img = decodeToNRGBA(*bytes);
  if (!img) return;
  NRGBA out = change(std::move(*img));
  auto png = EncodePNG(out);
  if (!png) return;
  *bytes = std::move(*png);
}

}  // namespace

common::Result<NRGBA> decodeToNRGBA(std::span<const std::uint8_t> bytes) {
  if (auto webp = DecodeWebP(bytes)) return webp;
  return DecodeGeneric(bytes);
}

void MultiplyByColor(Bytes* bytes, theme::Color color) {
  Rewrite(bytes, [&](NRGBA img) {
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) Tint(img.At(x, y), color);
    }
    return img;
  });
}

void MultiplyByDiagonalColors(Bytes* bytes, theme::Color first, theme::Color second) {
  Rewrite(bytes, [&](NRGBA img) {
    const double half = (img.width + img.height) * 0.5;
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        // Pixels on the dividing line take the second colour because the comparison is strict. In
        // a 4 × 4 picture half is 4, so x + y + 1 must be at most 3, which gives the first colour
        // 3, 2 and 1 pixels in the first three rows.
        Tint(img.At(x, y), half > static_cast<double>(x + y + 1) ? first : second);
      }
    }
    return img;
  });
}

void FlipHorizontal(Bytes* bytes) {
  Rewrite(bytes, [](NRGBA img) {
    // A separate picture is filled because writing into the source would overwrite pixels still to
    // be read.
    NRGBA out(img.width, img.height);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        const std::uint8_t* src = img.At(img.width - x - 1, y);
        std::uint8_t* dst = out.At(x, y);
        for (int k = 0; k < 4; ++k) dst[k] = src[k];
      }
    }
    return out;
  });
}

}  // namespace varnod::gui::image_utils

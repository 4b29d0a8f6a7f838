// Straight-alpha (non-premultiplied) 8-bit RGBA pictures, and the decoders and the PNG
// encoder that the GUI's image code shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace varnod::gui::image_utils {

inline constexpr common::ErrorKind kImageError{"image"};

// A picture with its origin at (0, 0); `pix` holds `height` rows of `stride` bytes, four
// bytes R, G, B, A per pixel. Premultiplied pictures use the same layout (the type says
// nothing about the alpha convention; the functions that make one say which it is).
struct NRGBA {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pix;

  NRGBA() = default;
  NRGBA(int w, int h) : width(w), height(h), stride(w * 4),
                        pix(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0) {}

  bool Empty() const { return width <= 0 || height <= 0; }
  std::uint8_t* At(int x, int y) {
    return pix.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
           static_cast<std::size_t>(x) * 4;
  }
  const std::uint8_t* At(int x, int y) const {
    return pix.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
           static_cast<std::size_t>(x) * 4;
  }
  bool operator==(const NRGBA&) const = default;
};

// WebP to straight-alpha RGBA, the decoded bytes as they are.
common::Result<NRGBA> DecodeWebP(std::span<const std::uint8_t> bytes);
// PNG, JPEG or GIF (its first frame), detected from the data, to straight-alpha RGBA.
common::Result<NRGBA> DecodeGeneric(std::span<const std::uint8_t> bytes);
// PNG with the encoder's default settings; the same picture always gives the same bytes.
common::Result<std::vector<std::uint8_t>> EncodePNG(const NRGBA& image);

}  // namespace varnod::gui::image_utils

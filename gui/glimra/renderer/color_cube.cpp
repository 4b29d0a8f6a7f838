/*
 * Sizes, checks and builds colour cubes: tables of width * width * width entries of four bytes.
 * ValidateCubeBytes takes its message texts from the caller, so that the same checks can report in
 * different words.
 */
#include "gui/glimra/renderer/color_cube.h"

#include "common/format.h"
#include "gui/glimra/renderer/backend.h"

namespace varnod::gui::glimra {

// Empty when the size does not fit in 64 bits; width 17 gives 17 * 17 * 17 * 4 = 19652.
std::optional<std::int64_t> ColorCubeByteSize(std::int32_t width) {
  const std::int64_t w = width;
  std::int64_t n = 0;
  if (__builtin_mul_overflow(w, w, &n) || __builtin_mul_overflow(n, w, &n) ||
      __builtin_mul_overflow(n, std::int64_t{4}, &n)) {
    return std::nullopt;
  }
  return n;
}

common::Status ValidateCubeBytes(std::int32_t width, std::size_t bytes, const CubeCheckTexts& texts) {
  if (width < 2) return common::Fail(common::Errorf(kRenderError, texts.width, width));
  // An overflow becomes 0 and is caught by the next check.
  const std::int64_t expected = ColorCubeByteSize(width).value_or(0);
  if (expected <= 0) return common::Fail(common::Errorf(kRenderError, texts.overflow, width));
  if (static_cast<std::int64_t>(bytes) != expected) {
    return common::Fail(common::Errorf(kRenderError, texts.size, static_cast<std::int64_t>(bytes), expected));
  }
  return common::Ok();
}

common::Status validateColorCubeRGBA(std::int32_t width, std::span<const std::uint8_t> rgba) {
  static constexpr CubeCheckTexts kTexts{"invalid color cube width %d", "invalid color cube byte size for width %d",
                                         "invalid color cube byte size %d, expected %d"};
  return ValidateCubeBytes(width, rgba.size(), kTexts);
}

// Needs a width of at least 2, because the levels are divided by width - 1.
std::vector<std::uint8_t> IdentityColorCube(std::int32_t width) {
  const std::size_t w = static_cast<std::size_t>(width);
  std::vector<std::uint8_t> out(w * w * w * 4);
  auto level = [&](std::size_t i) {
    // Rounds to the nearest level: width 3 gives 0, 128 and 255.
    return static_cast<std::uint8_t>((i * 255 + (w - 1) / 2) / (w - 1));
  };
  for (std::size_t g = 0; g < w; ++g) {
    for (std::size_t b = 0; b < w; ++b) {
      for (std::size_t r = 0; r < w; ++r) {
        // Red varies fastest, then blue, then green.
        std::uint8_t* p = &out[(g * w * w + b * w + r) * 4];
        p[0] = level(r);
        p[1] = level(g);
        p[2] = level(b);
        p[3] = 255;
      }
    }
  }
  return out;
}

}  // namespace varnod::gui::glimra

// Colour cubes of the colour-adjust pass. A cube of width W is W × W × W RGBA pixels laid
// out as an image W × W wide and W high, rows top first: the pixel in row g at column
// b × W + r holds the output colour for the input indexes r, g and b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"

namespace varnod::gui::glimra {

inline constexpr std::int32_t kDefaultCubeWidth = 64;

// W³ × 4, or none when that does not fit 64 bits (no table can be that large).
std::optional<std::int64_t> ColorCubeByteSize(std::int32_t width);

// The checks of a cube's bytes, with the texts of the caller (the backend and the
// toolkit root word them differently): a width below 2, a size that cannot be, a wrong
// byte count.
struct CubeCheckTexts {
  const char* width;     // "%d": the width
  const char* overflow;  // "%d": the width
  const char* size;      // "%d, %d": the given and the expected byte count
};
common::Status ValidateCubeBytes(std::int32_t width, std::size_t bytes, const CubeCheckTexts& texts);

common::Status validateColorCubeRGBA(std::int32_t width, std::span<const std::uint8_t> rgba);
// Each value is the rounded index × 255 / (W − 1); alpha 255.
std::vector<std::uint8_t> IdentityColorCube(std::int32_t width);

}  // namespace varnod::gui::glimra

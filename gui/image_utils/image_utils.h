// Recolouring and mirroring of small encoded images before they become image elements:
// icons tinted with a theme colour, the pull-down handle tinted with two colours split
// along a diagonal, the text fade mirrored. Each operation decodes the bytes, changes the
// pixels and replaces the bytes with a PNG of the result; on any failure the caller's
// bytes stay as they were, so the caller can always go on with what it has.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gui/image_utils/image.h"
#include "gui/theme/theme.h"

namespace varnod::gui::image_utils {

using Bytes = std::vector<std::uint8_t>;

// WebP first; otherwise PNG, JPEG or GIF. The generic decoder's error when both fail.
common::Result<NRGBA> decodeToNRGBA(std::span<const std::uint8_t> bytes);

// R, G and B of every pixel that is not fully transparent become c × k div 255.
void MultiplyByColor(Bytes* bytes, theme::Color color);
// The top-left corner triangle takes the first colour, the rest the second.
void MultiplyByDiagonalColors(Bytes* bytes, theme::Color first, theme::Color second);
// Left-right mirror.
void FlipHorizontal(Bytes* bytes);

}  // namespace varnod::gui::image_utils

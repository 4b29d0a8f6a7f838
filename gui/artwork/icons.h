// The program's built-in pictures: icons, printer labels and logos, painted by our own
// generator from vector shapes when the program is built and kept as lossless WebP.
#pragma once

#include <cstdint>
#include <span>

namespace varnod::gui::artwork {

enum class Icon {
#define ICON(name, w, h) name,
#include "gui/artwork/icon_list.h"
#undef ICON
  kCount,
};

// The encoded picture (WebP, lossless); its bytes live as long as the program.
std::span<const std::uint8_t> IconBytes(Icon icon);
// Its size in pixels.
int IconWidth(Icon icon);
int IconHeight(Icon icon);

}  // namespace varnod::gui::artwork

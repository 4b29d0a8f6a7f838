/*
 * Looks up a built-in picture's encoded bytes and pixel size by its Icon value. The sizes and the
 * enum expand from one list, which kIconData must match in order, since one index serves both
 * tables.
 */
#include "gui/artwork/icons.h"

#include <cstddef>

namespace varnod::gui::artwork {

struct IconData {
  const std::uint8_t* bytes;
  std::size_t size;
};
// Written by the artwork generator, in the order of the icon list.
extern const IconData kIconData[];

namespace {

struct IconSize {
  int w, h;
};

constexpr IconSize kSizes[] = {
#define ICON(name, w, h) {w, h},
#include "gui/artwork/icon_list.h"
#undef ICON
};

// A value outside the enum, kCount included, falls back to entry 0.
std::size_t Index(Icon icon) {
  const auto i = static_cast<std::size_t>(icon);
  return i < static_cast<std::size_t>(Icon::kCount) ? i : 0;
}

}  // namespace

std::span<const std::uint8_t> IconBytes(Icon icon) {
  const IconData& d = kIconData[Index(icon)];
  return {d.bytes, d.size};
}

int IconWidth(Icon icon) { return kSizes[Index(icon)].w; }
int IconHeight(Icon icon) { return kSizes[Index(icon)].h; }

}  // namespace varnod::gui::artwork

// Text styles and the font facility of the text element: TrueType/OpenType faces made from
// in-memory font bytes at a pixel size (72 dpi, full hinting), their metrics, glyph
// advances with pair kerning in 26.6 fixed point, and glyph coverage drawn onto a
// straight-alpha canvas.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "gui/glimra/element.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::glimra {

// A text style; presets are shared, read-only records owned by the widget library. Only
// Font, SizePx, LineHeightPx, HasCustomLineHeight and Underline shape pixels.
struct TextPreset {
  std::string Name;
  std::string Token;
  std::string FontFamily;
  int FontWeight = 400;
  std::span<const std::uint8_t> Font;  // the complete font data; never copied
  int SizePx = 16;                     // 0 or less: 16
  double LineHeightPx = 0;
  double LetterSpacingPct = 0;  // kept with the style, not applied
  bool HasCustomLineHeight = false;
  bool Underline = false;
};

// An opened face. The faces themselves are kept open per (font bytes, pixel size) for the
// life of the process, so re-rendering a label never parses its font again; closing an
// openTypeLayoutFont releases nothing.
struct openTypeLayoutFont {
  struct Face* face = nullptr;
  std::int32_t lineAdvance = 0;
  long ascent = 0;  // 26.6

  void Close() { face = nullptr; }
  bool Valid() const { return face != nullptr; }
};

common::Result<openTypeLayoutFont> OpenFace(std::span<const std::uint8_t> font, int pixel_size);

// The sum of the glyph advances and pair kernings of `text`, in 26.6 units (characters
// without a glyph add nothing and take no part in kerning).
long MeasureText26_6(const openTypeLayoutFont& font, std::string_view text);
// Draws `text` from (x, baseline) in whole pixels onto `canvas`, compositing `color`
// through each glyph's coverage over what is there.
void DrawText(const openTypeLayoutFont& font, std::string_view text, int x, int baseline, Color color,
              image_utils::NRGBA& canvas);

// How many faces have been parsed since start (benchmarks check that scrolling parses none).
std::uint64_t FontFacesOpened();

}  // namespace varnod::gui::glimra

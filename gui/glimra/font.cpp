/*
 * Opens FreeType faces from in-memory font bytes, measures text and blends glyphs into a canvas.
 * One process-wide record holds the FreeType handle, the opened faces and the mutex that OpenFace,
 * MeasureText26_6 and DrawText hold while they use them. Measuring and drawing share one glyph
 * walk, so text is drawn at the pen positions it was measured with. Glyph indices and advances are
 * remembered per face, while coverage bitmaps are rendered again on each draw.
 */
#include "gui/glimra/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "common/format.h"
#include "common/utf8.h"

namespace varnod::gui::glimra {

inline constexpr common::ErrorKind kFontError{"font"};

// Both maps fill on first use and hold for this face only, since advances depend on the pixel
// size. They have no lock of their own and rely on the library's mutex.
struct Face {
  FT_Face ft = nullptr;
  std::unordered_map<char32_t, FT_UInt> glyphs;
  std::unordered_map<FT_UInt, long> advances;
  bool kerning = false;
};

namespace {

// Identifies a font by the address and length of its bytes, not by their content. FreeType reads
// from those bytes for as long as the face is open, so they must stay in place.
struct FaceKey {
  const std::uint8_t* data;
  std::size_t size;
  int pixels;
  auto operator<=>(const FaceKey&) const = default;
};

struct Library {
  std::mutex mu;
  FT_Library ft = nullptr;
  std::map<FaceKey, std::unique_ptr<Face>> faces;
};

Library& Lib() {
  static Library* lib = new Library;  // faces live until the process ends
  return *lib;
}

std::atomic<std::uint64_t> g_opened{0};

FT_UInt GlyphOf(Face& f, char32_t c) {
  auto it = f.glyphs.find(c);
  if (it != f.glyphs.end()) return it->second;
  // Index 0 means that the font lacks the character; it is remembered as well, so the lookup is
  // not repeated.
  const FT_UInt g = FT_Get_Char_Index(f.ft, c);
  f.glyphs.emplace(c, g);
  return g;
}

long AdvanceOf(Face& f, FT_UInt g) {
  auto it = f.advances.find(g);
  if (it != f.advances.end()) return it->second;
  long adv = 0;
  // A glyph that fails to load is remembered with an advance of 0 and takes no room.
  if (FT_Load_Glyph(f.ft, g, FT_LOAD_DEFAULT) == 0) adv = f.ft->glyph->advance.x;
  f.advances.emplace(g, adv);
  return adv;
}

long KernOf(Face& f, FT_UInt prev, FT_UInt g) {
  // prev is 0 until the first glyph has been placed, so nothing is kerned against the start of the
  // text.
  if (!f.kerning || prev == 0) return 0;
  FT_Vector delta{0, 0};
  if (FT_Get_Kerning(f.ft, prev, g, FT_KERNING_DEFAULT, &delta) != 0) return 0;
  return delta.x;
}

// Walks the characters of a text with the glyph and the pen position (26.6) of each.
template <typename F>
long WalkGlyphs(Face& f, std::string_view text, F&& visit) {
  long pen = 0;
  FT_UInt prev = 0;
  while (!text.empty()) {
    const common::Rune r = common::DecodeRune(text);
    // A width of 0 still drops one byte; otherwise the loop would not end.
    text.remove_prefix(r.width == 0 ? 1 : r.width);
    const FT_UInt g = GlyphOf(f, r.r);
    // A missing character leaves prev alone, so the glyphs on either side of it are kerned as
    // neighbours.
    if (g == 0) continue;
    pen += KernOf(f, prev, g);
    visit(g, pen);
    pen += AdvanceOf(f, g);
    prev = g;
  }
  return pen;
}

}  // namespace

std::uint64_t FontFacesOpened() { return g_opened.load(); }

common::Result<openTypeLayoutFont> OpenFace(std::span<const std::uint8_t> font, int pixel_size) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mu);
  if (lib.ft == nullptr && FT_Init_FreeType(&lib.ft) != 0) {
    // The handle is reset so that the next call tries the initialisation again.
    lib.ft = nullptr;
    return common::Fail(kFontError, "freetype: initialisation failed");
  }
  const FaceKey key{font.data(), font.size(), pixel_size};
  auto it = lib.faces.find(key);
  if (it == lib.faces.end()) {
    auto face = std::make_unique<Face>();
    if (FT_New_Memory_Face(lib.ft, font.data(), static_cast<FT_Long>(font.size()), 0, &face->ft) != 0) {
      return common::Fail(kFontError, "freetype: invalid font data");
    }
    if (FT_Set_Pixel_Sizes(face->ft, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
      FT_Done_Face(face->ft);
      return common::Fail(common::Errorf(kFontError, "freetype: cannot size the face to %d pixels", pixel_size));
    }
    face->kerning = FT_HAS_KERNING(face->ft);
    g_opened.fetch_add(1);
    it = lib.faces.emplace(key, std::move(face)).first;
  }
  Face& f = *it->second;
  const FT_Size_Metrics& m = f.ft->size->metrics;
  openTypeLayoutFont out;
  out.face = &f;
  long advance = 0;
  if (m.height > 0) {
    // Rounds 26.6 up to whole pixels: a height of 1200 (18.75 pixels) gives 1263 >> 6 = 19.
    advance = (m.height + 63) >> 6;
  } else {
    advance = (m.ascender - m.descender + 63) >> 6;
  }
  out.lineAdvance = static_cast<std::int32_t>(advance > 0 ? advance : pixel_size);
  out.ascent = m.ascender;
  return out;
}

long MeasureText26_6(const openTypeLayoutFont& font, std::string_view text) {
  if (!font.face || text.empty()) return 0;
  std::lock_guard lock(Lib().mu);
  return WalkGlyphs(*font.face, text, [](FT_UInt, long) {});
}

void DrawText(const openTypeLayoutFont& font, std::string_view text, int x, int baseline, Color color,
              image_utils::NRGBA& canvas) {
  if (!font.face) return;
  std::lock_guard lock(Lib().mu);
  Face& f = *font.face;
  const double ca = color.A / 255.0;
  // A glyph's ink lies within a few line heights of its pen position: glyphs whose pen is
  // farther off the canvas (a long scrolling line rendered a window at a time) are not
  // rendered at all.
  const long reach = 4L * std::max(font.lineAdvance, 1);
  WalkGlyphs(f, text, [&](FT_UInt g, long pen) {
    // Rounds the pen to the nearest pixel: 100 (1.56 pixels) gives 132 >> 6 = 2.
    const long at = x + ((pen + 32) >> 6);
    if (at < -reach || at > canvas.width + reach) return;
    if (FT_Load_Glyph(f.ft, g, FT_LOAD_DEFAULT | FT_LOAD_RENDER) != 0) return;
    const FT_GlyphSlot slot = f.ft->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
    const int ox = x + static_cast<int>((pen + 32) >> 6) + slot->bitmap_left;
    const int oy = baseline - slot->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      const int py = oy + static_cast<int>(row);
      if (py < 0 || py >= canvas.height) continue;
      const unsigned char* src = bm.buffer + static_cast<std::ptrdiff_t>(row) * bm.pitch;
      for (unsigned col = 0; col < bm.width; ++col) {
        const int px = ox + static_cast<int>(col);
        if (px < 0 || px >= canvas.width || src[col] == 0) continue;
        // Source over destination on straight-alpha pixels.
        std::uint8_t* d = canvas.At(px, py);
        const double sa = ca * src[col] / 255.0;
        const double da = d[3] / 255.0;
        const double oa = sa + da * (1 - sa);
        if (oa <= 0) continue;
        const std::uint8_t sc[3] = {color.R, color.G, color.B};
        for (int k = 0; k < 3; ++k) {
          // Dividing by the resulting alpha returns to straight alpha. Opaque white at coverage
          // 128 over opaque black has sa = 0.502 and oa = 1, which gives 128.
          const double v = (sc[k] * sa + d[k] * da * (1 - sa)) / oa;
          d[k] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
        }
        d[3] = static_cast<std::uint8_t>(std::clamp(std::lround(oa * 255), 0L, 255L));
      }
    }
  });
}

}  // namespace varnod::gui::glimra

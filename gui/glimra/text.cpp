/*
 * Turns a string into fitted lines, draws them into a pixel canvas, uploads that as a texture and
 * copies the visible part to the screen. The free functions do the layout: line ends are
 * normalised, the text is split, and lines are wrapped, shortened or joined by fit mode. Size
 * queries and drawing share these helpers and the same font set-up, so their measurements agree.
 * ReDraw has ensureTexture rebuild the texture only when a signature of its inputs changes; a
 * scrolling line holds just a window of its full width, which is rebuilt when the scroll leaves
 * it.
 */
#include "gui/glimra/text.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "common/utf8.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/supersample.h"

namespace varnod::gui::glimra {
namespace {

inline constexpr common::ErrorKind kTextError{"text"};

// A canvas beyond any atlas side; a box this large is a layout fault, not something to
// allocate gigabytes for.
constexpr std::int64_t kMaxCanvasSide = 32768;

// The format must hold exactly one %s, which receives the error's message.
void Report(const char* format, const common::Error& err) { ReportDrawFailure(common::Sprintf(format, err.Message())); }

// The characters (code points) of a text as byte ranges.
std::vector<std::string_view> Chars(std::string_view s) {
  // The views point into s, so the caller's text must outlive the result.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const common::Rune r = common::DecodeRune(s);
    // A decoded width of 0 still takes one byte, or the loop would never end.
    const std::size_t n = r.width == 0 ? 1 : r.width;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// Takes one character as cut by Chars and tests it for Unicode white space. The no-break spaces
// U+00A0 and U+202F count too, so lines can break there.
bool IsSpace(std::string_view ch) {
  const char32_t c = common::DecodeRune(ch).r;
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Joins the half-open range from..to; to must not exceed the number of characters.
std::string Join(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out.append(chars[i]);
  return out;
}

// Characters from..to-1 with trailing white space removed, or untrimmed when that leaves
// nothing.
std::string TrimmedLine(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::size_t end = to;
  while (end > from && IsSpace(chars[end - 1])) --end;
  // A line of nothing but blanks keeps them.
  if (end == from) return Join(chars, from, to);
  return Join(chars, from, end);
}

// Gives at least one entry and keeps empty ones: "a\n" becomes "a" and "", so blank lines keep
// their height later on.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string NewlinesToBlanks(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

}  // namespace

// Turns both CR LF and a lone CR into one newline: "a\r\nb\rc" becomes "a\nb\nc". The functions
// below split on '\n' alone and rely on this.
std::string normalizeMultilineText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int measureTextWidth(const openTypeLayoutFont& font, std::string_view text) {
  if (!font.Valid() || text.empty()) return 0;
  // The width is in 1/64 pixel and is rounded up, so that no part of a pixel is lost: 640 gives 10
  // and 641 gives 11.
  const long w = (MeasureText26_6(font, text) + 63) >> 6;
  if (w < 0) return 0;
  return static_cast<int>(std::min<long>(w, 0x7FFFFFFF));
}

// Returns the line unchanged if it fits, else the longest beginning that fits together with "...".
// The result is empty when not even the dots fit.
common::Result<std::string> fitLineWithEllipsis(const openTypeLayoutFont& font, std::string_view line, int max_width) {
  if (max_width <= 0 || line.empty()) return std::string();
  if (measureTextWidth(font, line) <= max_width) return std::string(line);
  if (measureTextWidth(font, "...") > max_width) return std::string();
  const auto chars = Chars(line);
  // Binary search over the number of characters kept; zero is known to fit from the check above.
  // With 10 characters of which 6 fit, it tries 5, 8, 6 and 7 and ends with best = 6. It relies on
  // the width not shrinking as characters are added.
  int lo = 0;
  int hi = static_cast<int>(chars.size());
  int best = 0;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (measureTextWidth(font, Join(chars, 0, static_cast<std::size_t>(mid)) + "...") > max_width) {
      hi = mid - 1;
    } else {
      best = mid;
      lo = mid + 1;
    }
  }
  return Join(chars, 0, static_cast<std::size_t>(best)) + "...";
}

common::Result<std::vector<std::string>> wrapLineToWidth(const openTypeLayoutFont& font, std::string_view line,
                                                         int max_width) {
  // An empty line still yields one empty entry, so blank lines survive wrapping. A width below 1
  // would lose the text, so both callers rule it out first.
  if (max_width <= 0 || line.empty()) return std::vector<std::string>{""};
  const auto chars = Chars(line);
  const std::size_t n = chars.size();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < n) {
    // Takes as many characters as fit, then steps back to just after the last white space, if
    // there was one.
    std::size_t end = start;
    long last_space = -1;
    while (end < n) {
      // Noted before the width test, so a blank that itself overflows still counts as a break. For
      // "a bc de" in a width of four characters the blank after "bc" does not fit, yet the line
      // becomes "a bc" and not "a".
      if (IsSpace(chars[end])) last_space = static_cast<long>(end);
      if (measureTextWidth(font, Join(chars, start, end + 1)) > max_width) break;
      ++end;
    }
    // Not even one character fits. It gets a line of its own anyway, so that start moves on and
    // the loop ends.
    if (end == start) {
      lines.push_back(std::string(chars[start]));
      start = start + 1;
    } else if (end == n) {
      lines.push_back(TrimmedLine(chars, start, end));
      break;
    } else {
      // With no white space in the line, end stays where the width ran out and the word is cut
      // there.
      if (last_space >= static_cast<long>(start)) end = static_cast<std::size_t>(last_space) + 1;
      lines.push_back(TrimmedLine(chars, start, end));
      start = end;
    }
    while (start < n && IsSpace(chars[start])) ++start;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

common::Result<std::vector<std::string>> resolveRenderLines(const openTypeLayoutFont& font, std::string_view value,
                                                            TextFitMode mode, int max_width) {
  // An invalid font is an error here, while measureTextWidth would quietly report 0 for it.
  if (!font.Valid()) return common::Fail(kTextError, "layout font is nil");
  std::string text = normalizeMultilineText(value);
  // An empty value gives no lines at all, unlike "\n", which gives two empty ones.
  if (text.empty()) return std::vector<std::string>{};
  if (mode == TextFitMarquee) text = NewlinesToBlanks(std::move(text));
  std::vector<std::string> split = Split(text);
  // Without a usable width the lines go back as split, neither wrapped nor shortened.
  if (max_width < 1) return split;
  std::vector<std::string> out;
  for (const std::string& line : split) {
    if (mode == TextFitMarquee) {
      out.push_back(line);
    } else if (mode == TextFitWrap) {
      auto wrapped = TRY(wrapLineToWidth(font, line, max_width));
      out.insert(out.end(), wrapped.begin(), wrapped.end());
    } else {
      out.push_back(TRY(fitLineWithEllipsis(font, line, max_width)));
    }
  }
  return out;
}

common::Result<openTypeLayoutFont> openFontFromPreset(const TextPreset* preset, int scale) {
  if (preset == nullptr) return common::Fail(kTextError, "text preset is nil");
  if (preset->Font.empty()) return common::Fail(kTextError, "text preset has empty font bytes");
  // A scale below 1 counts as 1 and an unset size as 16: scale 2 with 20 px opens the face at 40.
  int size = std::max(scale, 1) * (preset->SizePx > 0 ? preset->SizePx : 16);
  if (size < 1) size = 16;
  openTypeLayoutFont font = TRY(OpenFace(preset->Font, size));
  if (preset->HasCustomLineHeight && preset->LineHeightPx > 0) {
    const int l = RoundPixel(scale * preset->LineHeightPx);
    // A custom line height replaces the face's own only if it is still above zero after scaling
    // and rounding.
    if (l > 0) font.lineAdvance = l;
  }
  return font;
}

void drawTextUnderline(image_utils::NRGBA& canvas, int x, int baseline_y, int width, Color c) {
  if (width <= 0 || c.A == 0) return;
  // x can be negative and the end can lie past the canvas when only a window of a long line is
  // drawn, hence the clipping on both sides.
  const int x0 = std::max(x, 0);
  const int x1 = std::min(x + width, canvas.width);
  if (x0 >= x1 || canvas.height <= 0) return;
  // Held to the last row, so a baseline at the canvas's bottom edge still gets its line.
  const int first = std::min(std::max(baseline_y + 1, 0), canvas.height - 1);
  // Taken from the full width and not the clipped part, so it stays the same as the window moves:
  // 1 px up to a width of 319, 2 px from 320.
  const int thickness = width / 160 > 1 ? width / 160 : 1;
  for (int y = first; y < first + thickness && y < canvas.height; ++y) {
    for (int px = x0; px < x1; ++px) {
      std::uint8_t* p = canvas.At(px, y);
      p[0] = c.R;
      p[1] = c.G;
      p[2] = c.B;
      p[3] = c.A;
    }
  }
}

// ---- Text ----

Text::~Text() { destroyTexture(); }

// The font is told by the address and length of its bytes, not by their contents, so the bytes
// must not change in place. The other fields are copied, so an edit to the preset itself is
// noticed at the next comparison.
textPresetSignature Text::presetSignature() const {
  if (Preset == nullptr || Preset->Font.empty()) return {};
  return textPresetSignature{reinterpret_cast<std::uintptr_t>(Preset->Font.data()), Preset->Font.size(),
                             Preset->SizePx, Preset->LineHeightPx, Preset->HasCustomLineHeight, Preset->Underline};
}

void Text::SetText(std::string value) {
  // The same text again (a clock or a reading set on every poll) changes nothing on
  // screen and asks for no frame.
  if (value == Value) return;
  Value = std::move(value);
  // The texture needs no reset here: the new value changes the render signature, and ensureTexture
  // rebuilds at the next draw.
  horizontalMeasurementOK_ = false;
  RequestRedraw();
}

// Only the pointer is kept, so the preset must outlive its use here. Unlike SetText, setting the
// same one again still asks for a frame.
void Text::SetPreset(const TextPreset* preset) {
  Preset = preset;
  horizontalMeasurementOK_ = false;
  RequestRedraw();
}

// Measures the value as a single line in whichever fit mode, with line breaks counted as blanks.
// Without a preset, a usable font or any text the size is zero.
Point2D Text::GetSuggestedSize() {
  if (Preset == nullptr || Preset->Font.empty()) return {};
  auto font = openFontFromPreset(Preset, 1);
  if (!font) return {};
  const std::string text = NewlinesToBlanks(normalizeMultilineText(Value));
  if (text.empty() || font->lineAdvance <= 0) return {};
  return Point2D{static_cast<double>(std::max(0, measureTextWidth(*font, text))),
                 static_cast<double>(font->lineAdvance)};
}

// Size the text takes at the given width. Only the wrap mode breaks lines; otherwise they are
// measured at full length, so the result can be wider than the width asked for.
Point2D Text::GetPreferredSizeForWidth(double width) {
  if (Preset == nullptr || Preset->Font.empty()) return {};
  const std::int32_t w = std::max(0, RoundPixel(width));
  const textPresetSignature sig = presetSignature();
  if (preferredSizeCacheValid_ && preferredSizeCacheWidth_ == w && preferredSizeCacheValue_ == Value &&
      preferredSizeCachePreset_ == sig && preferredSizeCacheMode_ == FitMode) {
    return preferredSizeCache_;
  }
  auto font = openFontFromPreset(Preset, 1);
  // Failures return without store, so the next call tries again; an empty text is stored as a
  // valid zero size.
  if (!font) return {};
  auto store = [&](Point2D size) {
    preferredSizeCache_ = size;
    preferredSizeCacheWidth_ = w;
    preferredSizeCacheValue_ = Value;
    preferredSizeCachePreset_ = sig;
    preferredSizeCacheMode_ = FitMode;
    preferredSizeCacheValid_ = true;
    return size;
  };
  std::string text = normalizeMultilineText(Value);
  if (text.empty() || font->lineAdvance <= 0) return store(Point2D{});
  if (FitMode == TextFitMarquee) text = NewlinesToBlanks(std::move(text));
  std::vector<std::string> lines = Split(text);
  if (FitMode == TextFitWrap && w >= 1) {
    std::vector<std::string> wrapped;
    for (const std::string& line : lines) {
      auto pieces = wrapLineToWidth(*font, line, w);
      if (!pieces) return {};
      wrapped.insert(wrapped.end(), pieces->begin(), pieces->end());
    }
    lines = std::move(wrapped);
  }
  int widest = 0;
  for (const std::string& line : lines) widest = std::max(widest, measureTextWidth(*font, line));
  // Empty lines count in full: "a\n\nb" with an advance of 24 is 72 high.
  const double height = static_cast<double>(lines.size()) * font->lineAdvance;
  return store(Point2D{static_cast<double>(std::max(0, widest)), std::max(0.0, height)});
}

// Leaves the cached signature alone, because ensureTexture sets it just before calling this. A
// caller that wants the text drawn again must also clear hasCache_.
void Text::destroyTexture() {
  if (texture_) {
    if (auto st = texture_->Destroy(); !st) Report("Failed to destroy text texture: %s\n", st.error());
  }
  texture_.reset();
  textureSize_ = {};
  canvasWidth_ = 0;
  windowX_ = 0;
}

// Drops the textures but keeps the element ready to draw again.
void Text::releaseRenderResources() {
  if (texture_) {
    if (auto st = texture_->Destroy(); !st) Report("Failed to destroy off-screen text texture: %s\n", st.error());
  }
  texture_.reset();
  textureSize_ = {};
  canvasWidth_ = 0;
  windowX_ = 0;
  // Without this, ensureTexture would find its signature unchanged and return with no texture, and
  // the text would stay blank.
  hasCache_ = false;
  cachedRender_ = {};
  if (eraseStart_) eraseStart_->releaseTexture();
  if (eraseEnd_) eraseEnd_->releaseTexture();
}

// Goes further than releaseRenderResources: the two erase elements are dropped altogether, not
// only their textures.
void Text::Free() {
  destroyTexture();
  if (eraseStart_) eraseStart_->Free();
  if (eraseEnd_) eraseEnd_->Free();
  eraseStart_.reset();
  eraseEnd_.reset();
  cachedRender_ = {};
  hasCache_ = false;
}

// max_width is the width lines are laid out in; window_x and window_width choose the part of it
// that is rendered. Ok does not promise a texture, as there may be nothing to draw, so the caller
// checks texture_.
common::Status Text::ensureTexture(RenderContext& ctx, int max_width, int window_x, int window_width) {
  textRenderSignature sig{Value, Color_, max_width, Horizontal, FitMode, presetSignature(), window_x, window_width};
  if (hasCache_ && sig == cachedRender_) return common::Ok();
  // Stored before the work, so a failure is not retried and reported on every frame, only after an
  // input changes.
  cachedRender_ = std::move(sig);
  hasCache_ = true;
  destroyTexture();
  if (Preset == nullptr || max_width <= 0) return common::Ok();
  openTypeLayoutFont font = TRY(openFontFromPreset(Preset, 1));
  const auto lines = TRY(resolveRenderLines(font, Value, FitMode, max_width));
  const std::int64_t height = static_cast<std::int64_t>(lines.size()) * font.lineAdvance;
  if (lines.empty() || height <= 0) return common::Ok();
  // Checked before the canvas is allocated. The height is computed in 64 bits so that many lines
  // cannot wrap it round to a small number.
  if (window_width > kMaxCanvasSide || height > kMaxCanvasSide) {
    return common::Fail(common::Errorf(kTextError, "text canvas %dx%d is too large", window_width, height));
  }
  image_utils::NRGBA canvas(window_width, static_cast<int>(height));
  bool drawn = false;
  const int ascent = static_cast<int>((font.ascent + 63) >> 6);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const int width = measureTextWidth(font, lines[i]);
    if (width <= 0) continue;
    int x = 0;
    if (Horizontal == AlignCenter) {
      x = (max_width - width) / 2;
    } else if (Horizontal == AlignRight) {
      x = max_width - width;
    }
    // Alignment is worked out in the full layout width first, and a line too wide starts at its
    // left edge. Then it moves into the window: x = 500 with a window at 400 lands on 100.
    x = std::max(x, 0) - window_x;
    const int baseline = static_cast<int>(i) * font.lineAdvance + ascent;
    DrawText(font, lines[i], x, baseline, Color_, canvas);
    if (Preset->Underline) drawTextUnderline(canvas, x, baseline, width, Color_);
    drawn = true;
  }
  // Only empty or zero-width lines: no texture is made.
  if (!drawn) return common::Ok();
  SurfacePtr surface = TRY(createSurfaceFromNRGBA(&canvas));
  if (SDL_SetSurfaceBlendMode(surface.get(), SDL_BLENDMODE_BLEND) != 0) {
    ReportDrawFailure(common::Sprintf("Failed to set text canvas blend mode: %s\n", SDL_GetError()));
  }
  TexturePtr tex = TRY(ctx.CreateTextureFromSurfaceWithClass(surface.get(), AtlasClassText));
  (void)tex->SetBlendMode(SDL_BLENDMODE_BLEND);
  texture_ = std::move(tex);
  // The texture's size is that of the window, while canvasWidth_ keeps the full layout width;
  // scrolling needs both.
  textureSize_ = {0, 0, canvas.width, canvas.height};
  canvasWidth_ = max_width;
  windowX_ = window_x;
  return common::Ok();
}

void Text::ReDraw(RenderContext& ctx) {
  if (!ctx.HasBackend()) return;
  const OpacityScope opacity(ctx, Opacity);
  const double o = ctx.CurrentOpacity();
  if (o <= 0) return;
  const int x = RoundPixel(Position.X), y = RoundPixel(Position.Y);
  const int w = RoundPixel(Size.X), h = RoundPixel(Size.Y);
  if (w <= 0 || h <= 0) return;
  const bool marquee = FitMode == TextFitMarquee;
  // At least the box's width, so a marquee text that fits has no distance to scroll.
  const int canvas_width = marquee ? std::max(w, measureHorizontalContentWidth()) : w;
  auto prepare = [&](int offset) {
    const auto [window_x, window_w] = marquee ? marqueeWindow(canvas_width, w, offset) : std::pair{0, canvas_width};
    if (auto st = ensureTexture(ctx, canvas_width, window_x, window_w); !st) {
      Report("Failed to prepare text texture: %s\n", st.error());
      return false;
    }
    return texture_ && textureSize_.w > 0 && textureSize_.h > 0;
  };
  const auto clampedOffset = [&] {
    // The offset runs from 0 to the part that does not fit: a canvas of 1000 in a box of 300
    // allows up to 700.
    return RoundPixel(std::clamp(horizontalScrollOffset_, 0.0, static_cast<double>(std::max(0, canvas_width - w))));
  };
  if (!prepare(marquee ? clampedOffset() : 0)) return;
  if (marquee) {
    const auto now = ToolkitClock().Now();
    advanceHorizontalAutoScroll(now);
    // The scroll runs frame by frame; its pause ends at a known time.
    if (horizontalAutoActive_) {
      RequestAnimationFrame();
    } else if (horizontalAutoResumeAt_ && *horizontalAutoResumeAt_ > now && horizontalMaxOffset() > 0) {
      RequestRedrawAt(*horizontalAutoResumeAt_);
    }
  }
  int sx = 0;
  if (marquee) {
    // Clamped again after the scroll step, now against the width the texture was really laid out
    // in.
    horizontalScrollOffset_ = std::clamp(horizontalScrollOffset_, 0.0, static_cast<double>(std::max(0, canvasWidth_ - w)));
    sx = RoundPixel(horizontalScrollOffset_);
    // The scroll may have left the window the texture holds.
    if ((sx < windowX_ || sx + std::min(w, canvasWidth_) > windowX_ + textureSize_.w) && !prepare(sx)) return;
  }
  (void)texture_->SetAlphaMod(scaleAlpha(255, o));
  // A text taller than the box fills it from the top and loses its lower part, whatever the
  // vertical alignment.
  const int dw = std::min(canvasWidth_, w);
  const int dh = std::min(textureSize_.h, h);
  if (dw < 1 || dh < 1) return;
  int X = x;
  if (Horizontal == AlignCenter) {
    X = x + (w - dw) / 2;
  } else if (Horizontal == AlignRight) {
    X = x + w - dw;
  }
  int Y;
  if (Vertical == AlignTop) {
    Y = y;
  } else if (Vertical == AlignBottom) {
    Y = y + h - dh;
  } else {
    Y = y + (h - dh) / 2;
  }
  // The offset is relative to the layout, so the window's start comes off: 950 in a window
  // starting at 800 copies from column 150.
  const SDL_Rect src{sx - windowX_, 0, dw, dh};
  const SDL_Rect dst{X, Y, dw, dh};
  if (auto st = ctx.Copy(texture_.get(), &src, &dst); !st) Report("Failed to render text texture: %s\n", st.error());
  // Drawn after the text, so the indicators lie on top of it.
  if (marquee) drawHorizontalScrollIndicators(ctx, x, y, w, h, dh);
}

}  // namespace varnod::gui::glimra

// The toolkit's only text primitive: a string in one style and colour inside its box,
// measured for layouts, broken into lines by a fit mode (cut with an ellipsis, word wrap,
// or one scrolling line, the marquee), rendered into one texture that is reused until
// something that shapes its pixels changes, and drawn aligned to its box.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/glimra/element.h"
#include "gui/glimra/font.h"
#include "gui/glimra/image.h"

namespace varnod::gui::glimra {

enum TextFitMode : std::uint8_t { TextFitEllipsis = 0, TextFitWrap = 1, TextFitMarquee = 2 };
enum HorizontalTextAlign : std::uint8_t { AlignLeft = 0, AlignCenter = 1, AlignRight = 2 };
enum VerticalTextAlign : std::uint8_t { AlignTop = 0, AlignMiddle = 1, AlignBottom = 2 };

// Elements whose height follows a given width (scroll lists ask them).
class PreferredSizeForWidth {
 public:
  virtual ~PreferredSizeForWidth() = default;
  virtual Point2D GetPreferredSizeForWidth(double width) = 0;
};

struct textPresetSignature {
  std::uintptr_t fontPtr = 0;
  std::size_t fontLen = 0;
  int fontSize = 0;
  double lineHeightPx = 0;
  bool customLineHeight = false;
  bool underline = false;
  bool operator==(const textPresetSignature&) const = default;
};

struct textRenderSignature {
  std::string value;
  Color color{};
  std::int32_t maxWidthPx = 0;
  HorizontalTextAlign horizontal = AlignLeft;
  TextFitMode fitMode = TextFitEllipsis;
  textPresetSignature presetShape;
  // The part of the `maxWidthPx` wide line that the texture holds.
  std::int32_t windowX = 0;
  std::int32_t windowWidth = 0;
  bool operator==(const textRenderSignature&) const = default;
};

class Text : public Element, public PreferredSizeForWidth {
 public:
  Point2D Position;
  Point2D Size;
  std::optional<double> Opacity;
  std::string Value;
  Color Color_{};
  const TextPreset* Preset = nullptr;
  HorizontalTextAlign Horizontal = AlignLeft;
  VerticalTextAlign Vertical = AlignTop;
  TextFitMode FitMode = TextFitEllipsis;

  ~Text() override;

  void Free() override;
  ElementList GetChildren() override { return {}; }
  double GetOpacity() const override { return OpacityOf(Opacity); }
  Point2D GetPosition() const override { return Position; }
  Point2D GetSize() const override { return Size; }
  void ProcessInputEvent(SimpleInputEvent& event) override;  // the marquee drag
  void ReDraw(RenderContext& ctx) override;
  void SetOpacity(double o) override { StoreAndRedraw(Opacity, o); }
  void SetPosition(Point2D p) override { StoreAndRedraw(Position, p); }
  void SetSize(Point2D s) override { StoreAndRedraw(Size, s); }

  // The whole value on one line, and the height of one line.
  Point2D GetSuggestedSize();
  Point2D GetPreferredSize() { return GetPreferredSizeForWidth(0); }
  Point2D GetPreferredSizeForWidth(double width) override;
  void SetText(std::string value);
  const std::string& GetText() const { return Value; }
  void SetPreset(const TextPreset* preset);
  void SetColor(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Color_ = Color{r, g, b, a};
    RequestRedraw();
  }
  void SetColor(Color c) { SetColor(c.R, c.G, c.B, c.A); }
  void SetHorizontalAlign(HorizontalTextAlign a) {
    Horizontal = a;
    RequestRedraw();
  }
  void SetVerticalAlign(VerticalTextAlign a) {
    Vertical = a;
    RequestRedraw();
  }
  // Mode 2 arms the marquee (the first scroll starts at the next drawn frame); any other
  // mode resets it.
  void SetFitMode(TextFitMode mode);
  // Mode 1 or 0 without the marquee resets.
  void SetFitMultiline(bool multiline) {
    FitMode = multiline ? TextFitWrap : TextFitEllipsis;
    RequestRedraw();
  }

  // What a scroll list calls for an item that left the view: the texture and the edge
  // indicators' textures are given back and made anew at the next draw.
  void releaseRenderResources();
  void destroyTexture();

  const TexturePtr& Texture() const { return texture_; }
  // Where in the laid-out line the texture begins (0 but for a long scrolling line).
  int TextureWindowX() const { return windowX_; }
  double MarqueeOffset() const { return horizontalScrollOffset_; }
  bool MarqueeScrolling() const { return horizontalAutoActive_; }
  const std::shared_ptr<GImage>& EraseStart() const { return eraseStart_; }
  const std::shared_ptr<GImage>& EraseEnd() const { return eraseEnd_; }

  // Marquee operations (fit mode 2), used by the drawing.
  int measureHorizontalContentWidth();
  double horizontalMaxOffset() const;
  void clampHorizontalScrollOffset();
  void advanceHorizontalAutoScroll(common::Clock::TimePoint now);
  void ensureHorizontalScrollIndicators();
  void drawHorizontalScrollIndicators(RenderContext& ctx, int x, int y, int w, int h, int drawn_height);

 private:
  textPresetSignature presetSignature() const;
  // Renders the text laid out `max_width` wide; the texture holds the `window_width`
  // pixels from `window_x` on (a scrolling line longer than a texture may be).
  common::Status ensureTexture(RenderContext& ctx, int max_width, int window_x, int window_width);
  // The window of a scrolling line `content` wide that shows its pixels from `offset` on
  // in a box `box` wide: the one in the texture while it still covers them, else a new one
  // reaching ahead in the scroll's direction.
  std::pair<int, int> marqueeWindow(int content, int box, int offset) const;
  void scheduleResume(common::Clock::TimePoint now);

  TexturePtr texture_;
  ImageRect textureSize_;
  // The width of the laid-out text (a scrolling line's whole length) and where in it the
  // texture begins; without a window the texture is the whole width.
  std::int32_t canvasWidth_ = 0;
  std::int32_t windowX_ = 0;
  textRenderSignature cachedRender_;
  bool hasCache_ = false;
  Point2D preferredSizeCache_;
  std::int32_t preferredSizeCacheWidth_ = 0;
  std::string preferredSizeCacheValue_;
  textPresetSignature preferredSizeCachePreset_;
  TextFitMode preferredSizeCacheMode_ = TextFitEllipsis;
  bool preferredSizeCacheValid_ = false;

  // Marquee state.
  double horizontalScrollOffset_ = 0;
  Point2D horizontalPointerStart_;
  double horizontalPointerLastX_ = 0;
  bool horizontalPointerActive_ = false;
  bool horizontalGestureDecided_ = false;
  std::string horizontalMeasuredValue_;
  textPresetSignature horizontalMeasuredPreset_;
  std::int32_t horizontalContentWidth_ = 0;
  bool horizontalMeasurementOK_ = false;
  double horizontalAutoDirection_ = 0;
  std::optional<common::Clock::TimePoint> horizontalAutoResumeAt_;  // none: nothing scheduled
  common::Clock::TimePoint horizontalAutoStartTime_{};
  double horizontalAutoStart_ = 0;
  double horizontalAutoTarget_ = 0;
  common::Clock::Duration horizontalAutoDuration_{0};
  bool horizontalAutoActive_ = false;
  std::shared_ptr<GImage> eraseStart_;
  std::shared_ptr<GImage> eraseEnd_;
};

// Line handling, shared with tests.
std::string normalizeMultilineText(std::string_view text);
int measureTextWidth(const openTypeLayoutFont& font, std::string_view text);
common::Result<std::string> fitLineWithEllipsis(const openTypeLayoutFont& font, std::string_view line, int max_width);
common::Result<std::vector<std::string>> wrapLineToWidth(const openTypeLayoutFont& font, std::string_view line,
                                                         int max_width);
common::Result<std::vector<std::string>> resolveRenderLines(const openTypeLayoutFont& font, std::string_view value,
                                                            TextFitMode mode, int max_width);
common::Result<openTypeLayoutFont> openFontFromPreset(const TextPreset* preset, int scale);
void drawTextUnderline(image_utils::NRGBA& canvas, int x, int baseline_y, int width, Color color);

// A scrolling line longer than its window is rendered a window at a time: a texture must
// fit the render atlas (1022 px and less on the smallest one, among the other texts). The
// window is its box and 256 px more, at least 512 px; it moves on when the scroll leaves
// it, so every pixel shown is the one of the whole line, and a scroll at 40 px/s renders
// anew about every 6 s.
inline constexpr int kMarqueeWindowPx = 512;
inline constexpr int kMarqueeWindowSlackPx = 256;
int MarqueeWindowWidth();
void SetMarqueeWindowWidthForTesting(int px);

// The marquee's edge indicator: a 40 × 40 left-pointing chevron, PNG.
const std::vector<std::uint8_t>& MarqueeIndicatorPNG();

}  // namespace varnod::gui::glimra

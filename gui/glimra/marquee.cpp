// Fit mode 2: a text wider than its box scrolls to its end by itself, rests, scrolls back,
// rests, and can be dragged sideways, which pauses the automatic scrolling for a second.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "gui/glimra/text.h"
#include "gui/image_utils/image_utils.h"
#include "gui/theme/theme.h"

namespace varnod::gui::glimra {
namespace {

// Serves both as the rest at either end and as the delay after the user touches the text.
constexpr auto kPause = std::chrono::seconds(1);
constexpr double kSpeedPxPerS = 40;  // 1.5 × distance / 40 s per scroll
// Distance in pixels the pointer must travel before a press is judged to be a sideways or a
// vertical drag.
constexpr double kGestureSlop = 5;
// An arrow appears only when more than this many pixels are hidden on its side.
constexpr double kIndicatorMargin = 20;

// Projects the point onto the line and clamps the result to the segment, so beyond an end the
// distance is to that end point. The two ends must differ, or the division is by zero.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double vx = bx - ax, vy = by - ay;
  double t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy);
  t = std::clamp(t, 0.0, 1.0);
  const double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

std::vector<std::uint8_t> BuildIndicator() {
  image_utils::NRGBA img(40, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      // Two strokes meet at (14, 20) and form an arrow head that points left. Distances are taken
      // from pixel centres, hence the 0.5 above.
      const double d = std::min(SegmentDistance(cx, cy, 25, 9, 14, 20), SegmentDistance(cx, cy, 14, 20, 25, 31));
      std::uint8_t* p = img.At(x, y);
      if (d <= 2.5) {
        p[0] = p[1] = p[2] = 247;
        p[3] = 255;
      } else if (d <= 4.5) {
        p[0] = 25;
        p[1] = 24;
        p[2] = 33;
        // The dark rim is opaque up to a distance of 4 and then fades: at 4.5 it is 255 * 0.5,
        // rounded to 128. Pixels further out are left untouched.
        p[3] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(5.0 - d, 0.0, 1.0)));
      }
    }
  }
  return image_utils::EncodePNG(img).value();
}

}  // namespace

const std::vector<std::uint8_t>& MarqueeIndicatorPNG() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const std::vector<std::uint8_t> png = BuildIndicator();
  return png;
}

void Text::SetFitMode(TextFitMode mode) {
  FitMode = mode;
  RequestRedraw();
  if (mode == TextFitMarquee) {
    horizontalAutoActive_ = false;
    // Resuming at the present moment lets the first scroll start without a rest. The other modes
    // clear the time, and the offset with it.
    horizontalAutoResumeAt_ = ToolkitClock().Now();
    return;
  }
  horizontalScrollOffset_ = 0;
  horizontalPointerActive_ = false;
  horizontalGestureDecided_ = false;
  horizontalAutoActive_ = false;
  horizontalAutoResumeAt_.reset();
}

namespace {
std::atomic<int> g_marqueeWindowPx{kMarqueeWindowPx};
}  // namespace

int MarqueeWindowWidth() { return g_marqueeWindowPx.load(); }
// Zero or a negative width restores the default.
void SetMarqueeWindowWidthForTesting(int px) { g_marqueeWindowPx = px > 0 ? px : kMarqueeWindowPx; }

// Chooses which horizontal part of a long text is held in the texture, as start and width. Content
// no wider than the window is taken whole.
std::pair<int, int> Text::marqueeWindow(int content, int box, int offset) const {
  const int width = std::max(box + kMarqueeWindowSlackPx, MarqueeWindowWidth());
  if (content <= width) return {0, content};
  const int shown = std::min(box, content);
  // The present texture is kept while it was made for the same content and window width and still
  // covers the visible part, so most scroll steps need no new one.
  if (texture_ && canvasWidth_ == content && textureSize_.w == width && offset >= windowX_ &&
      offset + shown <= windowX_ + width) {
    return {windowX_, width};
  }
  // Towards the end the window starts at the offset, back towards the start it ends at
  // the box's right edge: one window lasts the whole slack of the scroll.
  const int x = horizontalAutoDirection_ < 0 ? offset + shown - width : offset;
  // With content 5000, window 1000, box 300 and offset 4500, a forward scroll asks for 4500 and is
  // clamped to 4000, while a backward one starts at 4500 + 300 - 1000 = 3800.
  return {std::clamp(x, 0, content - width), width};
}

void Text::scheduleResume(common::Clock::TimePoint now) { horizontalAutoResumeAt_ = now + kPause; }

int Text::measureHorizontalContentWidth() {
  const textPresetSignature sig = presetSignature();
  // The measurement is reused until the text or its preset changes, since both determine the
  // width.
  if (horizontalMeasurementOK_ && horizontalMeasuredValue_ == Value && horizontalMeasuredPreset_ == sig) {
    return horizontalContentWidth_;
  }
  horizontalMeasuredValue_ = Value;
  horizontalMeasuredPreset_ = sig;
  horizontalContentWidth_ = static_cast<std::int32_t>(std::ceil(SaturateCoord(GetSuggestedSize().X)));
  horizontalMeasurementOK_ = true;
  return horizontalContentWidth_;
}

// Against the box as it is drawn (whole pixels): a text that fits must not scroll by the
// fraction that rounding leaves, which would keep a still screen redrawing.
double Text::horizontalMaxOffset() const {
  if (!texture_) return 0;
  // Zero means that the text fits, which turns off both the automatic scroll and dragging.
  return std::max(0, canvasWidth_ - RoundPixel(Size.X));
}

void Text::clampHorizontalScrollOffset() {
  horizontalScrollOffset_ = std::clamp(horizontalScrollOffset_, 0.0, horizontalMaxOffset());
}

// Runs one step of the cycle: rest until the resume time, start a scroll towards one end, ease
// along it, then turn round and rest again. A held pointer suspends it.
void Text::advanceHorizontalAutoScroll(common::Clock::TimePoint now) {
  if (FitMode != TextFitMarquee || horizontalPointerActive_) return;
  const double m = horizontalMaxOffset();
  if (m <= 0) {
    horizontalScrollOffset_ = 0;
    horizontalAutoActive_ = false;
    return;
  }
  clampHorizontalScrollOffset();
  // If the text or box changes during a scroll, its target may no longer be the end. The scroll is
  // then dropped and a new one starts after the pause.
  if (horizontalAutoActive_ && ((horizontalAutoDirection_ > 0 && horizontalAutoTarget_ != m) ||
                                (horizontalAutoDirection_ < 0 && horizontalAutoTarget_ != 0))) {
    horizontalAutoActive_ = false;
    scheduleResume(now);
  }
  if (horizontalAutoDirection_ == 0) horizontalAutoDirection_ = 1;
  if (!horizontalAutoResumeAt_) {
    scheduleResume(now);
    return;
  }
  if (now < *horizontalAutoResumeAt_) return;
  if (!horizontalAutoActive_) {
    // A drag can leave the text at the end it was heading for; turning round first gives the next
    // scroll a distance to cover.
    if (horizontalAutoDirection_ > 0 && horizontalScrollOffset_ >= m) horizontalAutoDirection_ = -1;
    else if (horizontalAutoDirection_ < 0 && horizontalScrollOffset_ <= 0) horizontalAutoDirection_ = 1;
    const double target = horizontalAutoDirection_ > 0 ? m : 0;
    const double distance = std::abs(target - horizontalScrollOffset_);
    if (distance == 0) {
      horizontalAutoDirection_ = -horizontalAutoDirection_;
      scheduleResume(now);
      return;
    }
    horizontalAutoStart_ = horizontalScrollOffset_;
    horizontalAutoTarget_ = target;
    horizontalAutoStartTime_ = now;
    // The easing curve below peaks at 1.5 times its average speed, so the factor 1.5 makes
    // kSpeedPxPerS the top speed: 80 pixels take 3 seconds.
    horizontalAutoDuration_ = std::chrono::nanoseconds(static_cast<std::int64_t>(1.5 * distance / kSpeedPxPerS * 1e9));
    horizontalAutoActive_ = true;
  }
  double p = 1;
  if (horizontalAutoDuration_.count() > 0) {
    p = static_cast<double>((now - horizontalAutoStartTime_).count()) / static_cast<double>(horizontalAutoDuration_.count());
  }
  if (p < 1) {
    // Eases in and out with 3q² - 2q³: a quarter of the way through the time, an 80 pixel scroll
    // has covered 12.5 pixels. Negative progress is held at the start.
    const double q = std::max(0.0, p);
    horizontalScrollOffset_ = horizontalAutoStart_ + (horizontalAutoTarget_ - horizontalAutoStart_) * (3 - 2 * q) * q * q;
    clampHorizontalScrollOffset();
    return;
  }
  // Lands on the exact target, so no rounding remainder of the curve is left.
  horizontalScrollOffset_ = horizontalAutoTarget_;
  horizontalAutoActive_ = false;
  horizontalAutoDirection_ = -horizontalAutoDirection_;
  scheduleResume(now);
}

void Text::ProcessInputEvent(SimpleInputEvent& event) {
  if (FitMode != TextFitMarquee || GetOpacity() <= 0) return;
  const auto now = ToolkitClock().Now();
  auto apply_drag = [&] {
    // The text follows the pointer: moving left from 200 to 190 raises the offset by 10. The
    // automatic scroll later continues in the direction of the last drag.
    const double d = -(event.X - horizontalPointerLastX_);
    horizontalScrollOffset_ += d;
    if (d > 0) horizontalAutoDirection_ = 1;
    if (d < 0) horizontalAutoDirection_ = -1;
    clampHorizontalScrollOffset();
    horizontalPointerLastX_ = event.X;
    event.Consumed = true;
  };
  switch (event.Type) {
    case EventPress:
      // A press is recorded but not consumed, so other handlers still receive it in case the
      // gesture turns out not to be a sideways drag.
      if (CheckIfEventInBounds(*this, event) && horizontalMaxOffset() > 0) {
        horizontalAutoActive_ = false;
        scheduleResume(now);
        horizontalPointerStart_ = Point2D{event.X, event.Y};
        horizontalPointerLastX_ = event.X;
        horizontalPointerActive_ = true;
        horizontalGestureDecided_ = false;
      }
      return;
    case EventMove: {
      if (!horizontalPointerActive_) return;
      horizontalAutoActive_ = false;
      scheduleResume(now);
      if (!horizontalGestureDecided_) {
        const double dx = event.X - horizontalPointerStart_.X;
        const double dy = event.Y - horizontalPointerStart_.Y;
        // Below the slop the event is left unconsumed. Once it is passed, the drag is applied from
        // the press position, because horizontalPointerLastX_ has not moved yet.
        if (std::sqrt(dx * dx + dy * dy) < kGestureSlop) return;
        horizontalGestureDecided_ = true;
        // An exact diagonal counts as vertical.
        if (std::abs(dx) <= std::abs(dy)) {
          horizontalPointerActive_ = false;  // vertical: left to a surrounding list
          horizontalGestureDecided_ = false;
          return;
        }
      }
      apply_drag();
      return;
    }
    case EventRelease:
      if (!horizontalPointerActive_) return;
      // A release before the gesture is decided scrolls nothing and leaves the event to others.
      if (horizontalGestureDecided_) apply_drag();
      scheduleResume(now);
      horizontalPointerActive_ = false;
      horizontalGestureDecided_ = false;
      return;
    default:
      return;
  }
}

void Text::ensureHorizontalScrollIndicators() {
  // Both images are built together; if either is absent, the next call builds the pair again.
  if (eraseStart_ && eraseEnd_) return;
  const std::vector<std::uint8_t>& start = MarqueeIndicatorPNG();
  // The end arrow is the start arrow mirrored, so one drawing serves both sides.
  std::vector<std::uint8_t> end = start;
  image_utils::FlipHorizontal(&end);
  const double rotation = theme::HueShift();
  eraseStart_ = newImage(start, true, rotation, true);
  eraseEnd_ = newImage(end, true, rotation, true);
  if (eraseStart_) eraseStart_->SetOpacity(0.5);
  if (eraseEnd_) eraseEnd_->SetOpacity(0.5);
}

void Text::drawHorizontalScrollIndicators(RenderContext& ctx, int x, int y, int w, int h, int dh) {
  // Without a height, or when the whole text is visible, there is nothing to point to.
  if (dh <= 0 || w >= canvasWidth_) return;
  ensureHorizontalScrollIndicators();
  if (!eraseStart_ || !eraseEnd_) return;
  const double ih = dh;
  const double iw = eraseStart_->XToYRatio * dh;
  const double top = y + 0.5 * (h - dh);
  if (horizontalScrollOffset_ > kIndicatorMargin) {
    eraseStart_->SetPosition(Point2D{static_cast<double>(x), top});
    eraseStart_->SetSize(Point2D{iw, ih});
    eraseStart_->ReDraw(ctx);
  }
  // Tests the pixels still hidden on the right: a canvas of 500 in a width of 200 at offset 290
  // leaves 10, so the end arrow is not drawn.
  if (canvasWidth_ - w - horizontalScrollOffset_ > kIndicatorMargin) {
    eraseEnd_->SetPosition(Point2D{x + w - iw, top});
    eraseEnd_->SetSize(Point2D{iw, ih});
    eraseEnd_->ReDraw(ctx);
  }
}

}  // namespace varnod::gui::glimra

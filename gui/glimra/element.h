// The element model of the touchscreen toolkit: the interface every visible object
// implements, the input event, and the small geometry, opacity and hit-test helpers that
// all elements share. Element trees belong to the render thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "gui/glimra/redraw.h"
#include "gui/glimra/renderer/render_context.h"
#include "gui/theme/theme.h"
#include "server/core/geometry/points.h"

namespace varnod::gui::glimra {

using Point2D = varnod::geometry::Point2D;
using Color = theme::Color;

enum SimpleEventType : std::uint8_t {
  EventPress = 0,    // finger or button down
  EventMove = 1,
  EventRelease = 2,  // finger or button up
};

struct SimpleInputEvent {
  std::uint8_t Type = EventPress;
  double X = 0;
  double Y = 0;
  std::uint8_t Button = 0;  // mouse button number, else 0
  double Scroll = 0;        // wheel amount, else 0
  bool Consumed = false;    // set by the element that took the event
};

class Element;
using ElementPtr = std::shared_ptr<Element>;
using ElementList = std::vector<ElementPtr>;

class Element {
 public:
  virtual ~Element() = default;
  // Releases render resources and frees the children; safe to call more than once.
  virtual void Free() = 0;
  virtual ElementList GetChildren() = 0;
  // The own opacity, clamped: absent or NaN 1, below 0 0, above 1 1.
  virtual double GetOpacity() const = 0;
  virtual Point2D GetPosition() const = 0;
  virtual Point2D GetSize() const = 0;
  virtual void ProcessInputEvent(SimpleInputEvent& event) = 0;
  virtual void ReDraw(RenderContext& ctx) = 0;
  virtual void SetOpacity(double opacity) = 0;
  virtual void SetPosition(Point2D position) = 0;
  virtual void SetSize(Point2D size) = 0;
};

// Containers that lay their children out.
class LayoutInterface {
 public:
  virtual ~LayoutInterface() = default;
  virtual void RequestLayoutUpdate() = 0;
  virtual void UpdateLayout() = 0;
};

class ZOrdered {
 public:
  virtual ~ZOrdered() = default;
  virtual int GetZIndex() const = 0;
};

class IdOrdered {
 public:
  virtual ~IdOrdered() = default;
  virtual std::string GetID() const = 0;
};

// Pushes an element's own opacity for the time of its drawing and pops it on every way
// out; Value() is the effective opacity.
class OpacityScope {
 public:
  OpacityScope(RenderContext& ctx, const std::optional<double>& own) : ctx_(ctx) { ctx_.PushOpacity(own.value_or(1.0)); }
  ~OpacityScope() { ctx_.PopOpacity(); }
  OpacityScope(const OpacityScope&) = delete;
  OpacityScope& operator=(const OpacityScope&) = delete;
  double Value() const { return ctx_.CurrentOpacity(); }

 private:
  RenderContext& ctx_;
};

// Sets ordinary alpha blending for fills and restores the previous draw blend mode on
// every way out (unless it could not be read).
class BlendModeScope {
 public:
  explicit BlendModeScope(RenderContext& ctx) : ctx_(ctx) {
    have_ = static_cast<bool>(ctx_.GetDrawBlendMode(&saved_));
    (void)ctx_.SetDrawBlendMode(SDL_BLENDMODE_BLEND);
  }
  ~BlendModeScope() {
    if (have_) (void)ctx_.SetDrawBlendMode(saved_);
  }
  BlendModeScope(const BlendModeScope&) = delete;
  BlendModeScope& operator=(const BlendModeScope&) = delete;

 private:
  RenderContext& ctx_;
  SDL_BlendMode saved_ = SDL_BLENDMODE_BLEND;
  bool have_ = false;
};

// Sends what is drawn while it lives through a cached layer (null: drawn directly) and
// closes the layer on every way out.
class LayerScope {
 public:
  LayerScope(RenderContext& ctx, const LayerPtr& layer) : ctx_(ctx), layer_(layer) {
    if (layer_) (void)ctx_.BeginLayer(layer_);
  }
  ~LayerScope() {
    if (!layer_) return;
    try {
      (void)ctx_.EndLayer(layer_);
    } catch (...) {
      // The layer's quads stay queued and are drawn directly.
    }
  }
  LayerScope(const LayerScope&) = delete;
  LayerScope& operator=(const LayerScope&) = delete;

 private:
  RenderContext& ctx_;
  const LayerPtr& layer_;
};

// The clamp of an optional own opacity.
double OpacityOf(const std::optional<double>& opacity);

// alpha × opacity (clamped, NaN 1), rounded half away from zero.
std::uint8_t scaleAlpha(std::uint8_t alpha, double opacity);

// Edges included.
bool CheckIfEventInBounds(const Element& element, const SimpleInputEvent& event);

// A geometry value kept finite and inside the 32-bit pixel range: NaN becomes 0 and
// infinities and huge values the range's end, so that a degenerate share or size never
// reaches a float-to-integer conversion it would break.
double SaturateCoord(double v);
// Whole pixels, halves away from zero; saturating.
std::int32_t RoundPixel(double v);
// Whole pixels, truncated toward zero; saturating.
std::int32_t TruncPixel(double v);

// The time source of the elements (presses, animations, marquees, flings). Tests replace
// it with a FakeClock; the program uses the system clock.
common::Clock& ToolkitClock();
void SetToolkitClock(common::Clock* clock);  // null restores the system clock

}  // namespace varnod::gui::glimra

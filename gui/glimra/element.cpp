/*
 * Clamps opacities and coordinates before they are converted to integers, and tests hits against
 * an element's box. The only state is the replaceable clock pointer, a plain global without a
 * lock.
 */
#include "gui/glimra/element.h"

#include <cmath>

namespace varnod::gui::glimra {
namespace {

// The largest 32-bit integer, which a double holds exactly.
constexpr double kMaxCoord = 2147483647.0;

common::Clock* g_clock = nullptr;

}  // namespace

double OpacityOf(const std::optional<double>& opacity) {
  return opacity ? ClampOpacity(*opacity) : 1.0;
}

std::uint8_t scaleAlpha(std::uint8_t alpha, double opacity) {
  return static_cast<std::uint8_t>(std::round(alpha * ClampOpacity(opacity)));
}

bool CheckIfEventInBounds(const Element& e, const SimpleInputEvent& ev) {
  const Point2D p = e.GetPosition();
  const Point2D s = e.GetSize();
  return p.X <= ev.X && ev.X <= p.X + s.X && p.Y <= ev.Y && ev.Y <= p.Y + s.Y;
}

double SaturateCoord(double v) {
  // NaN must go first: it fails both comparisons below and would be returned unchanged.
  if (std::isnan(v)) return 0;
  if (v > kMaxCoord) return kMaxCoord;
  if (v < -kMaxCoord) return -kMaxCoord;
  return v;
}

std::int32_t RoundPixel(double v) { return static_cast<std::int32_t>(std::round(SaturateCoord(v))); }

std::int32_t TruncPixel(double v) { return static_cast<std::int32_t>(std::trunc(SaturateCoord(v))); }

common::Clock& ToolkitClock() { return g_clock ? *g_clock : common::SystemClock(); }

void SetToolkitClock(common::Clock* clock) { g_clock = clock; }

}  // namespace varnod::gui::glimra

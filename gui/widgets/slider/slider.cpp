/*
 * Turns touches along a horizontal bar into a value from 0 to 1 and draws the bar and handle to
 * match. A press starts a drag, moves update the value and report it at intervals, and the release
 * reports the final one. Bar and handle are placed anew at each draw from the slider's own
 * position, size and value.
 */
#include "gui/widgets/slider/slider.h"

#include <algorithm>

namespace varnod::gui::widgets::slider {

namespace g = glimra;

namespace {
constexpr double kHandle = 24;
constexpr auto kMoveInterval = std::chrono::milliseconds(50);
}  // namespace

double clamp(double value, double low, double high) { return std::max(low, std::min(value, high)); }

Slider::Slider(std::shared_ptr<g::Button> bar, std::shared_ptr<g::Button> handle, ValueCallback on_move,
               ValueCallback on_leave)
    : bar_(std::move(bar)), handle_(std::move(handle)), onMove_(std::move(on_move)), onLeave_(std::move(on_leave)) {}

std::shared_ptr<Slider> New(std::shared_ptr<g::Button> bar, std::shared_ptr<g::Button> handle, ValueCallback on_move,
                            ValueCallback on_leave) {
  return std::make_shared<Slider>(std::move(bar), std::move(handle), std::move(on_move), std::move(on_leave));
}

// Calls neither callback: those are for touches alone.
void Slider::SetValue(double v) {
  value_ = clamp(v, 0, 1);
  g::RequestRedraw();
}

void Slider::SetOpacity(double o) {
  opacity_ = clamp(o, 0, 1);
  g::RequestRedraw();
}

void Slider::SetPosition(g::Point2D p) {
  position_ = p;
  g::RequestRedraw();
}

void Slider::SetSize(g::Point2D s) {
  size_ = s;
  g::RequestRedraw();
}

void Slider::Free() {
  if (bar_) bar_->Free();
  if (handle_) handle_->Free();
}

void Slider::ReDraw(g::RenderContext& ctx) {
  if (opacity_ <= 0 || size_.X <= 0 || size_.Y <= 0) return;
  ctx.PushOpacity(opacity_);
  const double centre = position_.Y + size_.Y / 2;
  if (bar_) {
    bar_->SetPosition({position_.X, centre - 4});
    bar_->SetSize({size_.X, 8});
    bar_->ReDraw(ctx);
  }
  if (handle_) {
    // The handle's left edge runs over the width less the handle, so it stays within the bar; a
    // slider narrower than the handle keeps it at the left.
    const double travel = std::max(size_.X - kHandle, 0.0);
    handle_->SetPosition({position_.X + travel * value_, centre - kHandle / 2});
    handle_->SetSize({kHandle, kHandle});
    handle_->ReDraw(ctx);
  }
  ctx.PopOpacity();
}

bool Slider::contains(double x, double y) const {
  return x >= position_.X && x <= position_.X + size_.X && y >= position_.Y && y <= position_.Y + size_.Y;
}

void Slider::updateValue(double x) {
  const double travel = size_.X - kHandle;
  // No room to travel: the value is 0, and the division below is never reached with a zero
  // divisor.
  if (travel <= 0) {
    value_ = 0;
    return;
  }
  // Half a handle is taken off so that the handle's centre meets the touch: at position 0 and
  // width 224, x = 112 gives (112 - 12) / 200 = 0.5.
  const double v = clamp((x - position_.X - kHandle / 2) / travel, 0, 1);
  if (v == value_) return;
  value_ = v;
  g::RequestRedraw();
  if (!onMove_) return;
  const auto now = g::ToolkitClock().Now();
  // The first change is reported at once, later ones at least 50 ms apart. A skipped value is
  // still stored and drawn, and the release passes on the last one.
  if (!lastMove_ || now - *lastMove_ >= kMoveInterval) {
    lastMove_ = now;
    onMove_(value_);
  }
}

void Slider::ProcessInputEvent(g::SimpleInputEvent& e) {
  if (opacity_ <= 0 || size_.X <= 0 || size_.Y <= 0 || e.Consumed) return;
  switch (e.Type) {
    case g::EventPress:
      if (!contains(e.X, e.Y)) return;
      dragging_ = true;
      updateValue(e.X);
      e.Consumed = true;
      return;
    case g::EventMove:
      // No bounds check here: a drag goes on when the finger leaves the slider, with the value
      // held to 0 or 1 past the ends.
      if (!dragging_) return;
      updateValue(e.X);
      e.Consumed = true;
      return;
    case g::EventRelease:
      if (!dragging_) return;
      updateValue(e.X);
      dragging_ = false;
      if (onLeave_) onLeave_(value_);
      e.Consumed = true;
      return;
    default:
      return;
  }
}

}  // namespace varnod::gui::widgets::slider

/*
 * Records each touch event's point, its text and how long both stay up, and paints a red marker
 * from that state on a redraw for as long as Visible allows it.
 */
#include "gui/widgets/dbg/dbg.h"

#include "common/format.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::dbg {

namespace g = glimra;

namespace {
constexpr auto kAfterRelease = std::chrono::milliseconds(150);
}  // namespace

TouchDebug::TouchDebug() {
  lastPosText_ = text::NewText("(0;0)", text::Keyboard(), {255, 0, 0, 255}, g::AlignLeft, g::AlignBottom,
                               g::TextFitEllipsis);
  lastPosText_->Size = {400, 200};
  lastPosText_->Position = {0, 280};
}

std::shared_ptr<TouchDebug> NewTouchDebug() { return std::make_shared<TouchDebug>(); }

// The comparison is strict: at exactly visibleUntil_ the marker is gone, so the frame requested
// for that moment already draws without it.
bool TouchDebug::Visible() const { return shouldBotherDrawing_ || g::ToolkitClock().Now() < visibleUntil_; }

void TouchDebug::ProcessInputEvent(g::SimpleInputEvent& e) {
  shouldBotherDrawing_ = e.Type == g::EventPress || e.Type == g::EventMove;
  if (e.Type == g::EventRelease) {
    visibleUntil_ = g::ToolkitClock().Now() + kAfterRelease;
    g::RequestRedrawAt(visibleUntil_);  // the frame that hides it
  }
  position_ = {e.X, e.Y};
  lastPosText_->SetText(common::Sprintf("(%f;%f)", e.X, e.Y));
}

void TouchDebug::ReDraw(g::RenderContext& ctx) {
  // Pushed and popped outside the condition, so the pair balances on hidden frames too.
  ctx.PushOpacity(1);
  if (Visible()) {
    (void)ctx.SetDrawColor(255, 0, 0, 255);
    (void)ctx.FillRect(SDL_Rect{g::TruncPixel(position_.X) - 12, g::TruncPixel(position_.Y) - 12, 24, 24});
    lastPosText_->ReDraw(ctx);
  }
  ctx.PopOpacity();
}

}  // namespace varnod::gui::widgets::dbg

/*
 * Moves a strip and the panel hung above it as one, with Position.Y as the pull offset that input,
 * animation and drawing share. ProcessInputEvent turns a press and a mostly vertical move into
 * dragBy, and the release into settle, which picks an end and starts a tween. The tween advances
 * only inside ReDraw and input is ignored until it has ended, so an animation needs frames to be
 * drawn.
 */
#include "gui/glimra/pull_down.h"

#include <algorithm>
#include <cmath>

#include "gui/glimra/input.h"
#include "gui/glimra/layout.h"

namespace varnod::gui::glimra {
namespace {

constexpr auto kAnimation = std::chrono::milliseconds(200);
constexpr double kHitExtension = 120;   // a press this far below the panel still grabs it
constexpr double kMenuInputOffset = 10;  // the panel's content takes input once pulled this far
constexpr double kGestureSlop = 5;
constexpr double kPulleyFade = 60;

}  // namespace

std::shared_ptr<PullDownMenu> NewPullDownMenu(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a,
                                              ElementList pulley, ElementList menu) {
  auto m = std::make_shared<PullDownMenu>();
  m->BackColor = Color{r, g, b, a};
  m->PulleyContent = std::move(pulley);
  m->MenuContent = std::move(menu);
  for (const auto& e : elementsInDrawOrder(m->MenuContent)) {
    if (!e) continue;
    e->SetPosition(Point2D{0, 0});
    e->SetSize(Point2D{800, 480});
  }
  return m;
}

// With a 480 panel and a 40 strip the pull ranges over 0 to 440. A strip taller than the panel
// gives 0, which keeps the bounds of the clamps in order.
double PullDownMenu::maxOffsetY() const { return std::max(0.0, MenuSize.Y - Size.Y); }

void PullDownMenu::SetPosition(Point2D p) {
  Position = p;
  RequestRedraw();
  for (const auto& e : elementsInDrawOrder(PulleyContent)) {
    if (e) e->SetPosition(p);
  }
  // The panel's bottom edge stays level with the pulley's: with heights 480 and 40 its content
  // sits at -440 when closed and at 0 when pulled 440.
  for (const auto& e : elementsInDrawOrder(MenuContent)) {
    if (e) e->SetPosition(Point2D{p.X, p.Y + Size.Y - MenuSize.Y});
  }
}

void PullDownMenu::SetSize(Point2D s) {
  Size = s;
  RequestRedraw();
  for (const auto& e : elementsInDrawOrder(PulleyContent)) {
    if (e) e->SetSize(s);
  }
  SetPosition(Position);
}

void PullDownMenu::SetMenuSize(Point2D s) {
  MenuSize = s;
  RequestRedraw();
  for (const auto& e : MenuContent) {
    if (e) e->SetSize(s);
  }
  SetPosition(Position);
}

ElementList PullDownMenu::GetChildren() {
  ElementList out = PulleyContent;
  out.insert(out.end(), MenuContent.begin(), MenuContent.end());
  return out;
}

void PullDownMenu::Free() {
  for (auto& e : PulleyContent) {
    if (e) e->Free();
  }
  for (auto& e : MenuContent) {
    if (e) e->Free();
  }
  PulleyContent.clear();
  MenuContent.clear();
  stopTracking();
}

// Starts from the current offset, so a tween that replaces a half-finished one doesn't make the
// panel jump.
void PullDownMenu::startTween(double target) {
  currentTween_.emplace(Position.Y, target, kAnimation);
  tweenStart_ = ToolkitClock().Now();
  RequestRedraw();
}

void PullDownMenu::RequestOpen() {
  lastStateClamp_ = ClampOpen;
  startTween(maxOffsetY());
}

void PullDownMenu::RequestClose() {
  lastStateClamp_ = ClampClosed;
  startTween(0);
}

void PullDownMenu::SetEnabled(bool enabled) {
  Enabled = enabled;
  RequestRedraw();
  if (!enabled) {
    stopTracking();
    RequestClose();
  }
}

void PullDownMenu::stopTracking() {
  prevPos_.reset();
  didDrag_ = false;
  gestureDecided_ = false;
}

void PullDownMenu::dragBy(double delta) {
  if (delta == 0) return;
  didDrag_ = true;
  // This places the children by the unbounded offset, and only Position is clamped after it;
  // Reapply in ProcessInputEvent then moves the children to the bounded one.
  SetPosition(Point2D{Position.X, SaturateCoord(Position.Y + delta)});
  Position.Y = std::clamp(Position.Y, 0.0, maxOffsetY());
}

// The threshold depends on the end the panel last went to. For a travel of 440, a closed panel
// opens past 146.7 and an open one stays open only past 293.3.
void PullDownMenu::settle() {
  const double m = maxOffsetY();
  const double y = Position.Y;
  if ((y > m / 3 && lastStateClamp_ == ClampClosed) || (y > 2 * m / 3 && lastStateClamp_ == ClampOpen)) {
    RequestOpen();
  } else {
    RequestClose();
  }
}

void PullDownMenu::ReDraw(RenderContext& ctx) {
  const OpacityScope opacity(ctx, Opacity);
  // Stepped before the opacity check below, so that the animation also ends while the menu is
  // invisible.
  if (currentTween_) {
    const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(ToolkitClock().Now() - tweenStart_);
    const auto [value, done] = currentTween_->At(t);
    SetPosition(Point2D{Position.X, value});
    if (done) {
      currentTween_.reset();
    } else {
      // The RequestRedraw inside SetPosition is dropped during drawing; this request isn't.
      RequestAnimationFrame();
    }
  }
  const double o = ctx.CurrentOpacity();
  if (o <= 0) return;
  const BlendModeScope blend(ctx);
  (void)ctx.SetDrawColor(BackColor.R, BackColor.G, BackColor.B, scaleAlpha(255, o));
  (void)ctx.FillRect(SDL_Rect{TruncPixel(Position.X), TruncPixel(Position.Y - MenuSize.Y + Size.Y),
                              TruncPixel(MenuSize.X), TruncPixel(MenuSize.Y)});
  const ElementList& menu = elementsInDrawOrder(MenuContent, drawScratch_);
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const ElementPtr e = menu[i];
    if (e) e->ReDraw(ctx);
  }
  // The pulley is drawn over the bottom strip of the panel and fades with the pull: full at 0,
  // half at 30, nothing from 60 on.
  const double f = std::clamp(1 - Position.Y / kPulleyFade, 0.0, 1.0);
  (void)ctx.SetDrawColor(BackColor.R, BackColor.G, BackColor.B, scaleAlpha(255, std::clamp(f * o, 0.0, 1.0)));
  (void)ctx.FillRect(SDL_Rect{TruncPixel(Position.X), TruncPixel(Position.Y), TruncPixel(Size.X), TruncPixel(Size.Y)});
  ctx.PushOpacity(f);
  ElementList scratch;
  const ElementList& pulley = elementsInDrawOrder(PulleyContent, scratch);
  for (std::size_t i = 0; i < pulley.size(); ++i) {
    const ElementPtr e = pulley[i];
    if (e) e->ReDraw(ctx);
  }
  ctx.PopOpacity();
}

void PullDownMenu::ProcessInputEvent(SimpleInputEvent& event) {
  if (GetOpacity() <= 0 || !Enabled || currentTween_) return;
  // The destructor runs on every return below, after any drag step.
  struct Reapply {
    PullDownMenu& m;
    ~Reapply() {
      const double y = std::clamp(m.Position.Y, 0.0, m.MenuSize.Y);
      m.SetPosition(Point2D{m.Position.X, y});
    }
  } reapply{*this};

  // Until a vertical drag is decided the content gets each event first, the topmost element before
  // those under it, and can keep a move by consuming it.
  if (Position.Y > kMenuInputOffset && !(prevPos_ && gestureDecided_)) {
    ElementList scratch;
    const ElementList menu = MenuContent;
    const ElementList& order = elementsInDrawOrder(menu, scratch);
    for (std::size_t i = order.size(); i-- > 0;) {
      if (order[i]) order[i]->ProcessInputEvent(event);
    }
  }

  if (!prevPos_) {
    // For a closed 480 panel and a 40 strip at the top, the area ends at -440 + 480 + 120 = 160.
    const double px = Position.X, py = Position.Y + Size.Y - MenuSize.Y;
    const bool in_x = event.X >= px && event.X <= px + MenuSize.X;
    const bool hit = in_x && event.Y >= py && event.Y <= py + MenuSize.Y + kHitExtension;
    if (event.Type == EventPress && hit) {
      prevPos_ = Point2D{event.X, event.Y};
      didDrag_ = false;
      gestureDecided_ = false;
    }
    return;
  }

  switch (event.Type) {
    case EventMove: {
      if (event.Consumed) {
        stopTracking();
        return;
      }
      // prevPos_ is still the press point here, so slow movement adds up to the slop, and the
      // first drag step includes that distance.
      if (!gestureDecided_) {
        const double dx = event.X - prevPos_->X;
        const double dy = event.Y - prevPos_->Y;
        if (std::sqrt(dx * dx + dy * dy) < kGestureSlop) return;
        if (std::abs(dx) > std::abs(dy)) {
          stopTracking();
          return;
        }
        gestureDecided_ = true;
        // The content may have taken the press already; without this a button could click when the
        // drag ends.
        cancelButtonPresses(MenuContent);
      }
      event.Consumed = true;
      const double delta = event.Y - prevPos_->Y;
      prevPos_ = Point2D{event.X, event.Y};
      dragBy(delta);
      return;
    }
    case EventRelease:
      if (!gestureDecided_) {
        stopTracking();
        return;
      }
      event.Consumed = true;
      // The release can lie beyond the last move, so its distance counts before settle compares
      // the offset.
      dragBy(event.Y - prevPos_->Y);
      settle();
      stopTracking();
      return;
    default:
      return;
  }
}

}  // namespace varnod::gui::glimra

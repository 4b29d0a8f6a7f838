#include "gui/widgets/toggles/toggles.h"

#include "gui/glimra/layout.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::widgets::toggles {
namespace {

namespace g = glimra;
constexpr theme::Color kClear{0, 0, 0, 0};

std::shared_ptr<g::Button> createTogglePart(const std::string& label, const theme::Theme& th) {
  auto b = std::make_shared<g::Button>();
  b->Color_ = kClear;
  b->CornerRadius = 8;
  b->Element_ = g::NewMarginLayout(
      {text::NewText(label, text::ButtonText(), th.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis)}, {6});
  return b;
}

void Fill(g::Button& b, theme::Color c) { b.UpdateColors(c.R, c.G, c.B, c.A); }

}  // namespace

std::shared_ptr<g::Button> CreateBigSwitch(bool initial, theme::Theme th, ChangeHandler on_change) {
  auto on = createTogglePart("ВКЛ", th);
  auto off = createTogglePart("ВЫКЛ", th);
  auto state = std::make_shared<bool>(initial);
  // The parts' click handlers hold this, so it holds the parts weakly: a strong hold
  // would keep the whole switch alive after its screen let go of it.
  auto updateState = [on_part = std::weak_ptr<g::Button>(on), off_part = std::weak_ptr<g::Button>(off), th](bool s) {
    if (auto b = on_part.lock()) Fill(*b, s ? th.Accent : kClear);
    // The chosen "ВЫКЛ" is a live choice: filled `Basic`, since `Disabled` would read as
    // a switch that cannot be used.
    if (auto b = off_part.lock()) Fill(*b, s ? kClear : th.Basic);
  };
  updateState(initial);
  // A refused change leaves both the look and the stored state as they were, so the
  // next tap asks again for the state the user wants.
  auto toggle = [state, updateState, on_change](g::Button&) {
    const bool next = !*state;
    if (on_change) {
      if (auto st = on_change(next); !st) return;
    }
    *state = next;
    updateState(next);
  };
  on->OnClickEvent = toggle;
  off->OnClickEvent = toggle;
  auto inner = std::make_shared<g::Button>();
  inner->Color_ = kClear;
  inner->Element_ = g::NewGridLayout({off, on}, {-1, -1}, {-1});
  inner->OnClickEvent = toggle;
  auto outer = std::make_shared<g::Button>();
  outer->Color_ = th.Counter;
  outer->CornerRadius = 8;
  outer->Element_ = inner;
  outer->OnClickEvent = toggle;
  return outer;
}

}  // namespace varnod::gui::widgets::toggles

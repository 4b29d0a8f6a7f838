#include "gui/screens/network/password_input.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "gui/glimra/layout.h"
#include "gui/image_utils/image_utils.h"
#include "gui/theme/theme.h"

namespace varnod::gui::screens {

namespace g = glimra;

namespace {

constexpr std::size_t kShownDots = 20;

std::string dots(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < std::min(n, kShownDots); ++i) out += "•";
  return out;
}

}  // namespace

void PasswordInput::Start(g::ElementPtr root, g::Glimra* glim, theme::Theme theme) {
  title_.reset();
  leftArrow_.reset();
  rightArrow_.reset();
  InputString::Start(std::move(root), glim, theme);
  if (HasStarted()) boxTitle();
}

void PasswordInput::boxTitle() {
  // The header's title cell: the id wrapper around the marquee text.
  std::shared_ptr<g::Layout> parent;
  std::size_t slot = 0;
  std::function<bool(const g::ElementPtr&)> find = [&](const g::ElementPtr& e) {
    auto layout = std::dynamic_pointer_cast<g::Layout>(e);
    if (!layout) return e && std::ranges::any_of(e->GetChildren(), find);
    for (std::size_t i = 0; i < layout->Elements.size(); ++i) {
      auto id = std::dynamic_pointer_cast<g::idElement>(layout->Elements[i]);
      if (id && id->GetID() == "title") {
        parent = layout;
        slot = i;
        return true;
      }
      if (find(layout->Elements[i])) return true;
    }
    return false;
  };
  if (!find(Window())) return;
  auto cell = std::dynamic_pointer_cast<g::idElement>(parent->Elements[slot]);
  title_ = std::dynamic_pointer_cast<g::Text>(cell->Element_);
  if (!title_) return;
  // The text's own arrows would lie on its first and last letters: they stay hidden, and
  // the arrows beside the box stand for them.
  title_->ensureHorizontalScrollIndicators();
  for (const auto& own : {title_->EraseStart(), title_->EraseEnd()}) {
    if (own) own->SetOpacity(0);
  }
  std::vector<std::uint8_t> start(g::MarqueeIndicatorPNG().begin(), g::MarqueeIndicatorPNG().end());
  std::vector<std::uint8_t> end = start;
  image_utils::FlipHorizontal(&end);
  leftArrow_ = g::newImage(start, true, theme::HueShift(), true);
  rightArrow_ = g::newImage(end, true, theme::HueShift(), true);
  // Square arrows, centred on the title's line.
  auto square = [](const std::shared_ptr<g::GImage>& arrow) {
    return g::NewGridLayout({nullptr, arrow, nullptr}, {-1}, {-1, kTitleArrowWidth, -1});
  };
  parent->Elements[slot] =
      g::NewGridLayout({square(leftArrow_), cell, square(rightArrow_)}, {kTitleArrowWidth, -1, kTitleArrowWidth}, {-1});
  parent->RequestLayoutUpdate();
  showArrows();
}

void PasswordInput::showArrows() {
  if (!title_ || !leftArrow_ || !rightArrow_) return;
  // As the text's own arrows would: one where more of the title lies beyond the box.
  constexpr double kMargin = 20;
  const double offset = title_->MarqueeOffset(), max = title_->horizontalMaxOffset();
  const double left = offset > kMargin ? 0.5 : 0, right = max - offset > kMargin ? 0.5 : 0;
  if (leftArrow_->GetOpacity() != left) leftArrow_->SetOpacity(left);
  if (rightArrow_->GetOpacity() != right) rightArrow_->SetOpacity(right);
}

void PasswordInput::Mask(double dt) {
  if (!HasStarted() || !BeforeCursor() || !AfterCursor()) {
    lastLength_ = lastCursor_ = 0;
    reveal_ = 0;
    title_.reset();
    leftArrow_.reset();
    rightArrow_.reset();
    return;
  }
  showArrows();
  const std::u32string chars = widgets::input::ToRunes(Value());
  const std::size_t cursor = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(CursorPos(), 0)), 0, chars.size());
  const bool typed = chars.size() == lastLength_ + 1 && cursor == lastCursor_ + 1;
  reveal_ = typed ? kPasswordRevealSeconds : std::max(0.0, reveal_ - dt);
  // An erased character or a moved cursor: nothing is shown in clear any more.
  if (!typed && (chars.size() != lastLength_ || cursor != lastCursor_)) reveal_ = 0;
  lastLength_ = chars.size();
  lastCursor_ = cursor;
  std::string before = dots(cursor);
  if (reveal_ > 0 && cursor > 0) {
    // The character left of the cursor is the one just typed.
    before.resize(before.size() - std::string("•").size());
    before += widgets::input::FromRunes(chars.substr(cursor - 1, 1));
  }
  BeforeCursor()->SetText(before);
  AfterCursor()->SetText(dots(chars.size() - cursor));
}

std::string PasswordInput::ShownBefore() const { return BeforeCursor() ? BeforeCursor()->Value : ""; }
std::string PasswordInput::ShownAfter() const { return AfterCursor() ? AfterCursor()->Value : ""; }

}  // namespace varnod::gui::screens

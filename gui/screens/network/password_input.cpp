#include "gui/screens/network/password_input.h"

#include <algorithm>

namespace varnod::gui::screens {

namespace {

constexpr std::size_t kShownDots = 20;

std::string dots(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < std::min(n, kShownDots); ++i) out += "•";
  return out;
}

}  // namespace

void PasswordInput::Mask(double dt) {
  if (!HasStarted() || !BeforeCursor() || !AfterCursor()) {
    lastLength_ = lastCursor_ = 0;
    reveal_ = 0;
    return;
  }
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

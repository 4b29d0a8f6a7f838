// The on-screen keyboard for a Wi-Fi password: the keyboard of the widget library whose
// text line shows one dot per character, except the character just typed, which stays
// readable for a moment so that the user sees what the key gave. The typed value itself
// is what the keyboard reports.
#pragma once

#include <string>

#include "gui/widgets/input/string_input.h"

namespace varnod::gui::screens {

inline constexpr double kPasswordRevealSeconds = 1.0;

class PasswordInput : public widgets::input::InputString {
 public:
  // The owner's frame step after the keyboard's own (ServeEditor): the line is masked
  // before the frame is drawn, so the clear text never reaches the screen.
  void Mask(double dt);

  // The line as drawn: before and after the cursor.
  std::string ShownBefore() const;
  std::string ShownAfter() const;

 private:
  std::size_t lastLength_ = 0;
  std::size_t lastCursor_ = 0;
  double reveal_ = 0;
};

}  // namespace varnod::gui::screens

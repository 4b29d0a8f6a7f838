// The on-screen keyboard for a Wi-Fi password: the keyboard of the widget library whose
// text line shows one dot per character, except the character just typed, which stays
// readable for a moment so that the user sees what the key gave. The typed value itself
// is what the keyboard reports. Its title (the network's name, often longer than the
// header) scrolls in a box of its own, with the scroll arrows beside it, never over it.
#pragma once

#include <memory>
#include <string>

#include "gui/glimra/image.h"
#include "gui/glimra/text.h"
#include "gui/widgets/input/string_input.h"

namespace varnod::gui::screens {

inline constexpr double kPasswordRevealSeconds = 1.0;
// The width of the room for each scroll arrow beside the title.
inline constexpr double kTitleArrowWidth = 28;

class PasswordInput : public widgets::input::InputString {
 public:
  void Start(glimra::ElementPtr root, glimra::Glimra* glim, theme::Theme theme) override;

  // The owner's frame step after the keyboard's own (ServeEditor): the line is masked
  // before the frame is drawn, so the clear text never reaches the screen, and the title's
  // arrows follow its scroll.
  void Mask(double dt);

  // The line as drawn: before and after the cursor.
  std::string ShownBefore() const;
  std::string ShownAfter() const;
  // The title and the arrows beside it, while the keyboard is open.
  const std::shared_ptr<glimra::Text>& Title() const { return title_; }
  const std::shared_ptr<glimra::GImage>& LeftArrow() const { return leftArrow_; }
  const std::shared_ptr<glimra::GImage>& RightArrow() const { return rightArrow_; }

 private:
  void boxTitle();
  void showArrows();

  std::size_t lastLength_ = 0;
  std::size_t lastCursor_ = 0;
  double reveal_ = 0;
  std::shared_ptr<glimra::Text> title_;
  std::shared_ptr<glimra::GImage> leftArrow_, rightArrow_;
};

}  // namespace varnod::gui::screens

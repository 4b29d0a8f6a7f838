// The numeric keypad shared by the numeric and the IP address editors: digits, erase,
// "C", an optional sign and point key, the accept key and the value display, in a grey
// window with a back key.
#pragma once

#include <memory>
#include <string>

#include "gui/glimra/button.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::input {

// What the keypad calls on the editor that owns it.
class keypadInput {
 public:
  virtual ~keypadInput() = default;
  virtual void cancelInput() = 0;
  virtual void clearValue() = 0;
  virtual void eraseLastChar() = 0;
  virtual void pushNumber(int digit) = 0;
};

struct keypad {
  std::string title;
  theme::Theme theme;
  keypadInput* input = nullptr;
  glimra::ElementPtr textField;  // the value display
  std::shared_ptr<glimra::Button> acceptButton;
  glimra::ElementPtr signButton;   // may be absent
  glimra::ElementPtr pointButton;  // may be absent
  glimra::ElementPtr rangeField;   // may be absent
  glimra::ElementPtr stepButtons;  // may be absent

  // The window.
  glimra::ElementPtr create() const;
};

}  // namespace varnod::gui::widgets::input

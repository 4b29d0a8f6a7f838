#include "gui/widgets/input/keypad.h"

#include "gui/artwork/icons.h"
#include "gui/glimra/layout.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::widgets::input {
namespace {

namespace g = glimra;
using artwork::Icon;

}  // namespace

g::ElementPtr keypad::create() const {
  keypadInput* owner = input;
  auto digit = [&](int d) {
    return buttons::CreateKeyboardButton(std::to_string(d), theme, [owner, d](g::Button&) { owner->pushNumber(d); });
  };
  auto back = buttons::CreatePrimaryIconButton(artwork::IconBytes(Icon::Back), 10, theme,
                                               [owner](g::Button&) { owner->cancelInput(); });
  auto erase = buttons::CreateKeyboardEraserButton(artwork::IconBytes(Icon::Erase), theme,
                                                   [owner](g::Button&) { owner->eraseLastChar(); });
  auto clear = buttons::CreateKeyboardSpecialButton("C", theme, [owner](g::Button&) { owner->clearValue(); });
  auto value_cell = g::NewMarginLayout({textField}, {12, 16});
  value_cell->Background = theme.Counter;
  const std::vector<double> keys = {-98, -4, -98, -4, -98, -4, -98, -16, -338};
  auto row = [&](g::ElementList cells, std::vector<double> columns) {
    return g::NewGridLayout(std::move(cells), std::move(columns), {-1});
  };
  auto r1 = row({digit(1), nullptr, digit(2), nullptr, digit(3), nullptr, erase, nullptr, value_cell}, keys);
  auto r2 = row({digit(4), nullptr, digit(5), nullptr, digit(6), nullptr, clear, nullptr, rangeField}, keys);
  auto r3 = row({digit(7), nullptr, digit(8), nullptr, digit(9), nullptr, nullptr, nullptr, stepButtons}, keys);
  // The accept key spans the fourth key column, its gap and the right-hand column, so the
  // key columns of all rows line up.
  auto r4 = row({signButton, nullptr, digit(0), nullptr, pointButton, nullptr, acceptButton},
                {-98, -4, -98, -4, -98, -4, -452});
  auto content = g::NewGridLayout({r1, nullptr, r2, nullptr, r3, nullptr, r4, nullptr}, {-1},
                                  {-72, -4, -72, -4, -72, -4, -72, 20});
  return windows::CreateBgGreyWithHeader3(title, "", theme, {back}, {content});
}

}  // namespace varnod::gui::widgets::input

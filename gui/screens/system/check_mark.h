// The check mark of the backup and reset screens' check boxes, and the box itself: a
// white button with a 3 px border in `Darkness` that holds the mark, tinted `Darkness`,
// inside 8 px margins while its option is chosen.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/theme/theme.h"

namespace varnod::gui::screens {

// The mark in white on transparent, as PNG bytes, painted once.
const std::vector<std::uint8_t>& CheckMarkPNG();
// The tinted mark in its margins, or none when `on` is false.
glimra::ElementPtr CreateCheckMark(bool on, const theme::Theme& theme);
std::shared_ptr<glimra::Button> CreateCheckBox(bool on, const theme::Theme& theme, glimra::OnClickEventDelegate tap);
// Frees the box's old content and shows the mark for `on`.
void SetChecked(glimra::Button& box, bool on, const theme::Theme& theme);

}  // namespace varnod::gui::screens

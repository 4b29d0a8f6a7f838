// The header rows of the window frames. Screens find the texts they change by the ids
// "title", "hint" and "antiscroll_3" (PickElementByID).
#pragma once

#include <memory>
#include <string>

#include "gui/glimra/layout.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::headers {

// The large header: a leading control (72 px), the title (40 px, scrolling sideways
// when too long) over a hint line, and a trailing control (up to 168 px). Of the header
// elements the first is the leading and the second the trailing control; with one the
// trailing column shrinks to nothing; further ones are ignored.
glimra::ElementPtr CreateHeader1(const std::string& title, const std::string& hint, theme::Theme theme,
                                 glimra::ElementList header_elements);
// The smaller header, without a hint line; `hint` is taken and not shown.
std::shared_ptr<glimra::MarginLayout> CreateHeader3(const std::string& title, const std::string& hint,
                                                    theme::Theme theme, glimra::ElementList header_elements);
// The header of the white panel: the title row over a hint.
glimra::ElementPtr CreateAntoscroll3(const std::string& title, const std::string& hint, glimra::ElementPtr trailing,
                                     theme::Theme theme);
// The title (labelled "title") and, when there is one, a 168 px trailing element.
std::shared_ptr<glimra::GridLayout> createTitleWithButton(glimra::ElementPtr title, glimra::ElementPtr trailing);

}  // namespace varnod::gui::widgets::headers

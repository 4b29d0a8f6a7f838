// The frames of the full-screen pages: a grey page under a large or a smaller header, a
// white panel beside a grey strip with a back button, and the two-pane list window. They
// arrange the caller's elements and keep the colours they were built with.
#pragma once

#include <memory>
#include <string>

#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::windows {

// A 116 px header (CreateHeader1) over the content, 24 px in from the sides, on `Back`.
glimra::ElementPtr CreateBgGreyWithHeader1(const std::string& title, const std::string& hint, theme::Theme theme,
                                           glimra::ElementList header_elements, glimra::ElementList content);
// The same with CreateHeader3.
std::shared_ptr<glimra::GridLayout> CreateBgGreyWithHeader3(const std::string& title, const std::string& hint,
                                                            theme::Theme theme, glimra::ElementList header_elements,
                                                            glimra::ElementList content);
// A grey strip with the first button (72 x 72, the back button) beside a white panel
// whose header (labelled "antiscroll_3") has the second button at its end.
std::shared_ptr<glimra::GridLayout> CreateWhiteWithAntiscroll(const std::string& title, const std::string& hint,
                                                              theme::Theme theme, glimra::ElementList buttons,
                                                              glimra::ElementList content);

struct ListWindow {
  std::shared_ptr<glimra::GridLayout> window;
  glimra::ElementPtr list;  // the new scroll list, or the replacement
  std::shared_ptr<glimra::GridLayout> rightPane;
};
// The left pane (42 %) holds a header with the first item (the back button) and the
// title, and a scroll list of the other items with a 1 px line between them (or the
// replacement instead); the right pane (58 %) holds `right` on `Counter`. The colours are
// the current theme's.
ListWindow CreateListWindow(const std::string& title, const glimra::ElementList& items, glimra::ElementPtr right,
                            glimra::ElementPtr list_replacement);

}  // namespace varnod::gui::widgets::windows

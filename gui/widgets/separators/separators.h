// Spacers and the divider between list rows.
#pragma once

#include "gui/glimra/separator.h"
#include "gui/theme/theme.h"

namespace varnod::gui::widgets::separators {

// An empty cell that takes its place and draws nothing.
std::shared_ptr<glimra::Separator> NewSpacer(glimra::Point2D size = {});
// A spacer of 2 x 2 px.
std::shared_ptr<glimra::Separator> CreateSpacer();
// Between two rows of a list: a 1 px spacer, a 1 px line in the theme's White, a 1 px
// spacer.
glimra::ElementList CreateListSeparator(theme::Theme theme);

}  // namespace varnod::gui::widgets::separators

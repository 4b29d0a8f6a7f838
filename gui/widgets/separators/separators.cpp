/*
 * Builds its gaps through one spacer function, so the list divider is two such spacers around a
 * White rectangle, 3 px high in all.
 */
#include "gui/widgets/separators/separators.h"

namespace varnod::gui::widgets::separators {

std::shared_ptr<glimra::Separator> NewSpacer(glimra::Point2D size) { return glimra::NewSeparator({}, size); }

std::shared_ptr<glimra::Separator> CreateSpacer() { return NewSpacer({2, 2}); }

glimra::ElementList CreateListSeparator(theme::Theme theme) {
  return {NewSpacer({0, 1}), glimra::NewSimpleRect({}, {0, 1}, theme.White), NewSpacer({0, 1})};
}

}  // namespace varnod::gui::widgets::separators

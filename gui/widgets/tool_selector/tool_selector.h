// What the per-tool selectors (nozzle diameters, material and speed profiles) share: the
// overview of one tile per tool inside the white window frame with its navigation and
// bottom buttons, and the picker view of a list on the left and a panel on the right.
// Render thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/theme/theme.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::widgets::tool_selector {

using FormButton = modules::services::Button;
using FormButtonPress = std::function<void(const FormButton&)>;

// Stores `value` when it differs from the field; true when it did (the selectors rebuild
// only on real changes).
template <typename T>
bool StoreChanged(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// A label as the selectors draw them: top-aligned, cut with an ellipsis when too long.
std::shared_ptr<glimra::Text> serviceLabel(const std::string& value, theme::Color color,
                                           const glimra::TextPreset& preset, glimra::HorizontalTextAlign align);

// The home icon button made from the first form button (its disabled flag is not
// applied), a blank without one.
glimra::ElementPtr NavigationButton(const std::vector<FormButton>& buttons, const theme::Theme& theme,
                                    FormButtonPress press);
// The primary button made from the second form button, 112 px in from the sides: its
// label without surrounding blanks, none for "<home>" or "<house>"; a blank without one.
glimra::ElementPtr BottomButton(const std::vector<FormButton>& buttons, const theme::Theme& theme,
                                FormButtonPress press);

struct Tile {
  std::shared_ptr<glimra::Button> button;
  std::shared_ptr<glimra::Text> value;
};
// A white tile: the heading over the value with the choice icon at its end; the value
// turns `Accent` while pressed.
Tile CreateTile(const std::string& heading, const std::string& value, const theme::Theme& theme,
                glimra::OnClickEventDelegate click);

// The overview: the tile grid (144 px), free space and the bottom button (72 px), in the
// white window frame with the header elements.
std::shared_ptr<glimra::GridLayout> BuildOverview(const std::string& title, const std::string& description,
                                                  const theme::Theme& theme, glimra::ElementList header_elements,
                                                  glimra::ElementPtr tile_grid, glimra::ElementPtr bottom);

// A 1 px rule in `White` between list rows.
glimra::ElementPtr ListRule(const theme::Theme& theme);

struct PickerView {
  std::shared_ptr<glimra::GridLayout> view;
  std::shared_ptr<glimra::ScrollElement> list;  // empty; the caller fills it
  std::shared_ptr<glimra::GridLayout> right;    // the preview, a gap and the action
};
// The picker: the back button and the title (over three rows) above the list on `Back`
// at 42 % of the width, the right panel on `Counter` at 58 %.
PickerView BuildPickerView(const std::string& title, const theme::Theme& theme, glimra::OnClickEventDelegate back,
                           glimra::ElementPtr preview, glimra::ElementPtr action);
// Replaces the right panel's preview and action, freeing the old ones.
void ReplaceRightContent(const std::shared_ptr<glimra::GridLayout>& right, glimra::ElementPtr preview,
                         glimra::ElementPtr action);

}  // namespace varnod::gui::widgets::tool_selector

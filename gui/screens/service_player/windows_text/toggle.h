// The toggle page (layout type 4): a dark left column with a back button, the title and
// the description, and on the right the form's named values ("fields") with an optional
// action button. The grid of named values is also the right panel of the list page.
// The window keeps no user state: every snapshot rebuilds the tree. Render thread only.
#pragma once

#include <vector>

#include "gui/glimra/element.h"
#include "gui/screens/service_player/core/rebuilt_window.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

// One named value: the name in small type over the value.
glimra::ElementPtr buildToggleFieldEntry(const theme::Theme& theme, const ToggleField& field);
// The named values row by row, one column for a single value and two otherwise (a last
// odd cell stays empty); an empty separator for none.
glimra::ElementPtr buildToggleFieldsGrid(const theme::Theme& theme, const std::vector<ToggleField>& fields);

class ServicePlayerToggle : public RebuiltWindow {
 public:
  ServicePlayerToggle(Snapshot snapshot, Callbacks callbacks);

 private:
  void build() override;
  void press(std::size_t i);
};

WindowPtr NewServicePlayerToggle(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

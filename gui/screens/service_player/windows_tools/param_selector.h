// The parameter page of a procedure (layout type 6): a scrolling list of named values, each
// row opening the player's editor for its value (a number pad for numbers, the keyboard
// for a text), a back arrow for the form's first button and the other buttons in a bar at
// the bottom. Render thread only.
#pragma once

#include <string>

#include "gui/glimra/layout.h"
#include "gui/screens/service_player/core/rebuilt_window.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

// A parameter's value as the pages show it: an integer in decimal; a double in the
// shortest decimal form without exponent that reads back to it (2.0 is "2", 0.05 is
// "0.05"); a text unchanged; a boolean as true or false; no value as the empty text.
std::string formatParamValue(const ParamValue& value);

class ServicePlayerParamSelector : public RebuiltWindow {
 public:
  ServicePlayerParamSelector(Snapshot snapshot, Callbacks callbacks);

 private:
  void build() override;
  glimra::ElementPtr buildContent();
  glimra::ElementPtr buildBottomBar();
  // Form button i, when it has an id and is not disabled (read at the time of the tap).
  void pressButton(std::size_t i);
};

WindowPtr NewServicePlayerParamSelector(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

#include "gui/screens/service_player/factory.h"

#include "gui/screens/service_player/basic_window.h"

namespace varnod::gui::screens::service_player {

WindowPtr NewWindow(LayoutType type, Snapshot snapshot, Callbacks callbacks) {
  // One case per layout type that has a window of its own; a type without one (yet) is
  // shown by the basic window: texts, buttons and the progress bar.
  switch (type) {
    default:
      break;
  }
  return std::make_unique<BasicWindow>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

// The window factory of the service player: the window that shows a form of a given
// layout type.
#pragma once

#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

// The window for `type`; 12 and above are shown as lists. Never null.
WindowPtr NewWindow(LayoutType type, Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player

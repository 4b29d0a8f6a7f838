#include "gui/screens/service_player/factory.h"

#include "gui/screens/service_player/basic_window.h"
#include "gui/screens/service_player/windows_tools/battleship.h"
#include "gui/screens/service_player/windows_tools/distance_windows.h"
#include "gui/screens/service_player/windows_tools/param_selector.h"
#include "gui/screens/service_player/windows_tools/tool_selectors.h"

namespace varnod::gui::screens::service_player {

WindowPtr NewWindow(LayoutType type, Snapshot snapshot, Callbacks callbacks) {
  // One case per layout type that has a window of its own; a type without one (yet) is
  // shown by the basic window: texts, buttons and the progress bar.
  switch (type) {
    case LayoutDistanceEditor:
      return NewServicePlayerDistanceEditor(std::move(snapshot), std::move(callbacks));
    case LayoutFilamentSelector:
      return NewServicePlayerFilamentSelector(std::move(snapshot), std::move(callbacks));
    case LayoutNozzleSelector:
      return NewServicePlayerNozzleSelector(std::move(snapshot), std::move(callbacks));
    case LayoutParamSelector:
      return NewServicePlayerParamSelector(std::move(snapshot), std::move(callbacks));
    case LayoutBattleship:
      return NewServicePlayerBattleship(std::move(snapshot), std::move(callbacks));
    case LayoutMeasurement:
      return NewServicePlayerMeasurement(std::move(snapshot), std::move(callbacks));
    default:
      break;
  }
  return std::make_unique<BasicWindow>(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

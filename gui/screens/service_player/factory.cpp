/*
 * Turns a form's layout type into the window that shows it: a single switch hands the snapshot and
 * the callbacks to the one maker that fits, and whatever it does not name becomes a list.
 * ServicePlayerMain holds NewWindow as its default window factory and calls it when the layout
 * type changes.
 */
#include "gui/screens/service_player/factory.h"

#include "gui/screens/service_player/windows_text/list_windows.h"
#include "gui/screens/service_player/windows_text/temperature.h"
#include "gui/screens/service_player/windows_text/toggle.h"
#include "gui/screens/service_player/windows_tools/battleship.h"
#include "gui/screens/service_player/windows_tools/distance_windows.h"
#include "gui/screens/service_player/windows_tools/param_selector.h"
#include "gui/screens/service_player/windows_tools/tool_selectors.h"

namespace varnod::gui::screens::service_player {

WindowPtr NewWindow(LayoutType type, Snapshot snapshot, Callbacks callbacks) {
  // One case per layout type that has a window of its own; the types from 12 on have
  // none and are shown as lists.
  switch (type) {
    // Each case returns at once, so the snapshot and the callbacks are moved from on one path
    // only; a case that fell through would pass emptied values on.
    case LayoutTemperature:
      return NewServicePlayerTemperature(std::move(snapshot), std::move(callbacks));
    case LayoutList:
      return NewServicePlayerList(std::move(snapshot), std::move(callbacks));
    case LayoutToggle:
      return NewServicePlayerToggle(std::move(snapshot), std::move(callbacks));
    case LayoutTemperatureWithImage:
      return NewServicePlayerTemperatureWithImage(std::move(snapshot), std::move(callbacks));
    case LayoutNotify:
      return NewServicePlayerNotify(std::move(snapshot), std::move(callbacks));
    case LayoutInputString:
      return NewServicePlayerInputString(std::move(snapshot), std::move(callbacks));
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
      // Leaves the switch with both arguments still unmoved, which the call below relies on. Type
      // 200, for example, matches no case and reaches it intact.
      break;
  }
  return NewServicePlayerList(std::move(snapshot), std::move(callbacks));
}

}  // namespace varnod::gui::screens::service_player

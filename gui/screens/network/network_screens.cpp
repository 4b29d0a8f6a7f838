#include "gui/screens/network/network_screens.h"

namespace varnod::gui::screens {

void AddNetworkScreens(ScreenTable&, ScreenManager&) {}

}  // namespace varnod::gui::screens

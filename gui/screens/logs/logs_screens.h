// The log screens' slots in the screen table: the event log (26, 27) and the operations
// log (43, 44).
#pragma once

#include "gui/screens/screen_table.h"

namespace varnod::gui::screens {

class ScreenManager;

void AddLogScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace varnod::gui::screens

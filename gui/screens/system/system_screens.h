// The system screens' slots in the screen table: about printer (18), backup (31), backup
// selection (32) and data reset (33).
#pragma once

#include "gui/screens/screen_table.h"

namespace varnod::gui::screens {

class ScreenManager;

void AddSystemScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace varnod::gui::screens

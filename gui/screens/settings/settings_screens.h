// The settings screens' slots in the screen table.
#pragma once

#include "gui/screens/screen_table.h"

namespace varnod::gui::screens {

class ScreenManager;

void AddSettingsScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace varnod::gui::screens

#include "gui/screens/settings/settings_screens.h"

namespace varnod::gui::screens {

void AddSettingsScreens(ScreenTable&, ScreenManager&) {}

}  // namespace varnod::gui::screens

/*
 * Fills seven slots of the screen table with one shared object per settings screen. All are built
 * with the same manager, which several keep by reference, so it must outlive them.
 */
#include "gui/screens/settings/settings_screens.h"

#include "gui/screens/settings/control_systems.h"
#include "gui/screens/settings/settings_menu.h"
#include "gui/screens/settings/theme_selector.h"
#include "gui/screens/settings/timezone.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

// Slots are assigned by index: the caller hands in a table already long enough, and whatever stood
// there is replaced.
void AddSettingsScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kSettings] = std::make_shared<SettingsScreen>(sm);
  table[si::kControlSystemsToggles] = std::make_shared<ControlSystemsTogglesScreen>(sm);
  table[si::kControlSystemEditor] = std::make_shared<ControlSystemEditorScreen>(sm);
  table[si::kControlSystemChoiceEditor] = std::make_shared<ControlSystemChoiceEditorScreen>(sm);
  table[si::kThemeSelector] = std::make_shared<ThemeSelectorScreen>(sm);
  table[si::kTimezoneRegions] = std::make_shared<TimezoneRegionsScreen>(sm);
  table[si::kTimezoneCities] = std::make_shared<TimezoneCitiesScreen>(sm);
}

}  // namespace varnod::gui::screens

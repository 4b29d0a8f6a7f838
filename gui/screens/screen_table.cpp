/*
 * Builds one table of screens indexed by screen number, all from the same manager. Some screens
 * are made directly here, and the Add functions then fill the slots of their own groups in the
 * same table. Every call makes new objects, so nothing a screen kept in its own members passes
 * from one table to the next.
 */
#include "gui/screens/screen_table.h"

#include "gui/screens/color/color.h"
#include "gui/screens/firmware_update/firmware_update.h"
#include "gui/screens/logs/logs_screens.h"
#include "gui/screens/profiles/material_profile_options.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/profiles/material_profiles_import.h"
#include "gui/screens/panic.h"
#include "gui/screens/monitoring/monitoring.h"
#include "gui/screens/network/network_screens.h"
#include "gui/screens/print/print.h"
#include "gui/screens/profiles/profile_selectors.h"
#include "gui/screens/print/print_info.h"
#include "gui/screens/print/print_parameters.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_menu/service_menu.h"
#include "gui/screens/service_player/service_player.h"
#include "gui/screens/settings/settings_screens.h"
#include "gui/screens/tasks/slicer_job_preview.h"
#include "gui/screens/standby.h"
#include "gui/screens/startup.h"
#include "gui/screens/system/system_screens.h"
#include "gui/screens/tasks/task_preview.h"
#include "gui/screens/tasks/task_selectors.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

ScreenTable CreateScreenTable(ScreenManager& sm) {
  // The table gets its full length first because the lines below assign by index, which does not
  // grow it. A slot that nothing fills stays null, and the manager ignores a request for it.
  ScreenTable table(si::kTableLength);
  table[si::kStartup] = std::make_shared<StartupScreen>(sm);
  table[si::kStandby] = std::make_shared<StandbyScreen>(sm);
  table[si::kTaskSelectorPrintlists] = std::make_shared<TaskSelectorPrintlists>(sm);
  table[si::kTaskSelectorPrintlist] = std::make_shared<TaskSelectorPrintlist>(sm);
  table[si::kTaskSelectorUSB] = std::make_shared<TaskSelectorUSB>(sm);
  table[si::kTaskPreview] = std::make_shared<TaskPreview>(sm);
  table[si::kPrint] = std::make_shared<Print>(sm);
  table[si::kMaterialProfilesSelector] = std::make_shared<MaterialProfilesSelector>(sm);
  table[si::kMaterialProfilePreview] = std::make_shared<MaterialProfilePreview>(sm);
  table[si::kMaterialProfileOptions] = std::make_shared<MaterialProfileOptions>(sm);
  table[si::kMaterialProfilesImport] = std::make_shared<MaterialProfilesImport>(sm);
  table[si::kMaterialProfilesCloud] = std::make_shared<MaterialProfilesCloud>(sm);
  table[si::kSpeedProfileSelect] = std::make_shared<SpeedProfileSelect>(sm);
  table[si::kNozzleSelection] = std::make_shared<NozzleSelectionScreen>(sm);
  table[si::kMrdqPreview] = std::make_shared<MrdqPreviewScreen>(sm);
  // The same class as the USB print file slot, but a second object built with an extra true, so
  // what one list keeps in its members does not show up in the other.
  table[si::kProfileArchiveUSB] = std::make_shared<TaskSelectorUSB>(sm, true);
  table[si::kMonitoring] = std::make_shared<Monitoring>(sm);
  table[si::kPrintParameters] = std::make_shared<PrintParametersScreen>(sm);
  table[si::kPrintInfo] = std::make_shared<PrintInfoScreen>(sm);
  table[si::kPanic] = std::make_shared<PanicHandler>(sm);
  table[si::kColorGrading] = std::make_shared<ColorGradingScreen>(sm);
  table[si::kLut] = std::make_shared<LutScreen>(sm);
  // These calls fill the remaining 23 of the 45 used slots, the other 22 being set above. No two
  // may write the same slot, since the later object would replace the earlier one.
  AddSettingsScreens(table, sm);
  AddNetworkScreens(table, sm);
  AddFirmwareUpdateScreens(table, sm);
  AddServiceMenuScreens(table, sm);
  AddServicePlayerScreens(table, sm);
  AddSystemScreens(table, sm);
  AddLogScreens(table, sm);
  return table;
}

}  // namespace varnod::gui::screens

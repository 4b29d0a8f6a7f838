/*
 * Checks the real screen table slot by slot against a hand-written list of expected types. The
 * table is built once from a manager that is never started, so screens are constructed but not
 * shown. The table length and the number of rows are checked first, then each listed slot is
 * tested by a dynamic cast, and the slots after the last screen must be null. A new screen
 * therefore needs a row here as well as a slot in the table.
 */
#include "gui/screens/screen_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "gui/screens/firmware_update/firmware_update.h"
#include "gui/screens/logs/event_log.h"
#include "gui/screens/logs/operations_log.h"
#include "gui/screens/profiles/material_profile_options.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/profiles/material_profiles_import.h"
#include "gui/screens/monitoring/monitoring.h"
#include "gui/screens/color/color.h"
#include "gui/screens/network/lan.h"
#include "gui/screens/network/wifi.h"
#include "gui/screens/panic.h"
#include "gui/screens/print/print.h"
#include "gui/screens/print/print_info.h"
#include "gui/screens/print/print_parameters.h"
#include "gui/screens/profiles/profile_selectors.h"
#include "gui/screens/service_menu/service_menu.h"
#include "gui/screens/service_player/service_player.h"
#include "gui/screens/settings/control_systems.h"
#include "gui/screens/settings/settings_menu.h"
#include "gui/screens/settings/theme_selector.h"
#include "gui/screens/settings/timezone.h"
#include "gui/screens/tasks/slicer_job_preview.h"
#include "gui/screens/standby.h"
#include "gui/screens/startup.h"
#include "gui/screens/system/about.h"
#include "gui/screens/system/backup.h"
#include "gui/screens/system/reset.h"
#include "gui/screens/tasks/task_preview.h"
#include "gui/screens/tasks/task_selectors.h"
#include "gui/glimra/test_util.h"
#include "gui/screens/screen_manager.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;

// Tells whether the object behind the base pointer is a T. The cast also accepts a class derived
// from T, and a null pointer gives false, so an empty slot never passes as a match.
template <typename T>
bool Is(const std::shared_ptr<Screen>& s) {
  return std::dynamic_pointer_cast<T>(s) != nullptr;
}

// Adds nothing of its own: the base's setup runs before the screens are constructed and its
// teardown after they are gone.
class ScreenTableTest : public glimra::testutil::ToolkitTest {};

// Every slot of the table holds its own screen type, and the two slots past the last
// screen stay empty, so a change to them is ignored.
TEST_F(ScreenTableTest, EverySlotHoldsItsScreenAndTheRestAreEmpty) {
  // One expected slot. The type text is used only in the failure message and is not compared with
  // the check beside it, so the two must be changed together.
  struct Row {
    ScreenIndex slot;
    const char* type;
    // Each instance of the Is template has this same signature, which lets one array hold checks
    // for many unrelated screen classes.
    std::function<bool(const std::shared_ptr<Screen>&)> is;
  };
  // The order of the rows does not matter, because each one carries its slot number.
  // TaskSelectorUSB appears twice on purpose, for two slots served by the same class.
  const Row rows[] = {
      {si::kStartup, "StartupScreen", Is<StartupScreen>},
      {si::kStandby, "StandbyScreen", Is<StandbyScreen>},
      {si::kTaskSelectorPrintlists, "TaskSelectorPrintlists", Is<TaskSelectorPrintlists>},
      {si::kTaskSelectorPrintlist, "TaskSelectorPrintlist", Is<TaskSelectorPrintlist>},
      {si::kTaskSelectorUSB, "TaskSelectorUSB", Is<TaskSelectorUSB>},
      {si::kTaskPreview, "TaskPreview", Is<TaskPreview>},
      {si::kPrint, "Print", Is<Print>},
      {si::kServicesSelector, "ServicesSelector", Is<ServicesSelector>},
      {si::kServicesInCategorySelector, "ServicesInCategorySelector", Is<ServicesInCategorySelector>},
      {si::kServicePlayerMain, "ServicePlayerMain", Is<service_player::ServicePlayerMain>},
      {si::kMaterialProfilesSelector, "MaterialProfilesSelector", Is<MaterialProfilesSelector>},
      {si::kMaterialProfilePreview, "MaterialProfilePreview", Is<MaterialProfilePreview>},
      {si::kMaterialProfileOptions, "MaterialProfileOptions", Is<MaterialProfileOptions>},
      {si::kSettings, "SettingsScreen", Is<SettingsScreen>},
      {si::kSpeedProfileSelect, "SpeedProfileSelect", Is<SpeedProfileSelect>},
      {si::kMrdqPreview, "MrdqPreviewScreen", Is<MrdqPreviewScreen>},
      {si::kControlSystemsToggles, "ControlSystemsTogglesScreen", Is<ControlSystemsTogglesScreen>},
      {si::kControlSystemEditor, "ControlSystemEditorScreen", Is<ControlSystemEditorScreen>},
      {si::kAboutPrinter, "AboutPrinterScreen", Is<AboutPrinterScreen>},
      {si::kMonitoring, "Monitoring", Is<Monitoring>},
      {si::kNetSettings, "NetSettingsScreen", Is<NetSettingsScreen>},
      {si::kLan, "LanScreen", Is<LanScreen>},
      {si::kWifiSettings, "WifiSettingsScreen", Is<WifiSettingsScreen>},
      {si::kWiFiList, "WiFiListScreen", Is<WiFiListScreen>},
      {si::kColorGrading, "ColorGradingScreen", Is<ColorGradingScreen>},
      {si::kLut, "LutScreen", Is<LutScreen>},
      {si::kLogger, "LoggerScreen", Is<LoggerScreen>},
      {si::kLoggerSessionSelector, "LoggerSessionSelector", Is<LoggerSessionSelector>},
      {si::kNozzleSelection, "NozzleSelectionScreen", Is<NozzleSelectionScreen>},
      {si::kControlSystemChoiceEditor, "ControlSystemChoiceEditorScreen", Is<ControlSystemChoiceEditorScreen>},
      {si::kThemeSelector, "ThemeSelectorScreen", Is<ThemeSelectorScreen>},
      {si::kBackup, "BackupScreen", Is<BackupScreen>},
      {si::kBackupSelector, "BackupSelectorScreen", Is<BackupSelectorScreen>},
      {si::kReset, "ResetScreen", Is<ResetScreen>},
      {si::kMaterialProfilesImport, "MaterialProfilesImport", Is<MaterialProfilesImport>},
      {si::kProfileArchiveUSB, "TaskSelectorUSB", Is<TaskSelectorUSB>},
      {si::kTimezoneRegions, "TimezoneRegionsScreen", Is<TimezoneRegionsScreen>},
      {si::kTimezoneCities, "TimezoneCitiesScreen", Is<TimezoneCitiesScreen>},
      {si::kPrintParameters, "PrintParametersScreen", Is<PrintParametersScreen>},
      {si::kPrintInfo, "PrintInfoScreen", Is<PrintInfoScreen>},
      {si::kFirmwareUpdate, "FirmwareUpdateScreen", Is<FirmwareUpdateScreen>},
      {si::kMaterialProfilesCloud, "MaterialProfilesCloud", Is<MaterialProfilesCloud>},
      {si::kPanic, "PanicHandler", Is<PanicHandler>},
      {si::kOperationsLog, "OperationsLogScreen", Is<OperationsLogScreen>},
      {si::kOperationsLogPrints, "OperationsLogPrintsScreen", Is<OperationsLogPrintsScreen>},
  };
  // Screen constructors have to cope with a manager that has no toolkit and was not started. It is
  // declared before the table, so it is destroyed after it and outlives the local table's screens.
  ScreenManager sm(nullptr);
  const ScreenTable table = CreateScreenTable(sm);
  // A wrong length ends the test here, before the loops index the table.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(si::kTableLength));
  // Slots count from 0, so a last slot of 44 needs 45 rows. Only the number is compared, so each
  // row must name a different slot for the list to cover them all.
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(si::kOperationsLogPrints + 1));
  for (const Row& row : rows) {
    const std::shared_ptr<Screen>& s = table[static_cast<std::size_t>(row.slot)];
    // A mismatch is reported and the loop goes on, so one run lists every wrong slot with the type
    // it should hold.
    EXPECT_TRUE(s && row.is(s)) << "slot " << row.slot << " should hold " << row.type;
  }
  // Starts just past the last screen and runs to the table's end: with the last screen in slot 44
  // and a length of 47, it looks at slots 45 and 46.
  for (auto slot = static_cast<std::size_t>(si::kOperationsLogPrints + 1); slot < table.size(); ++slot) {
    EXPECT_EQ(table[slot], nullptr) << "slot " << slot;
  }
  // The print files and the profile archives on USB are two objects with their own state.
  EXPECT_NE(table[si::kTaskSelectorUSB], table[si::kProfileArchiveUSB]);
}

}  // namespace
}  // namespace varnod::gui::screens

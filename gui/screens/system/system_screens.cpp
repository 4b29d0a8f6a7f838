/*
 * Creates the system screens on one manager and stores each in its table slot.
 */
#include "gui/screens/system/system_screens.h"

#include "gui/screens/system/about.h"
#include "gui/screens/system/backup.h"
#include "gui/screens/system/reset.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

// The table must already be long enough for these indexes: assigning adds no slots.
void AddSystemScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kAboutPrinter] = std::make_shared<AboutPrinterScreen>(sm);
  table[si::kBackup] = std::make_shared<BackupScreen>(sm);
  table[si::kBackupSelector] = std::make_shared<BackupSelectorScreen>(sm);
  table[si::kReset] = std::make_shared<ResetScreen>(sm);
}

}  // namespace varnod::gui::screens

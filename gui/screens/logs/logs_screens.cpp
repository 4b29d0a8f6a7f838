/*
 * Fills the four log slots of the screen table with newly made screens, all built with the same
 * manager. A screen already in one of these slots is replaced.
 */
#include "gui/screens/logs/logs_screens.h"

#include "gui/screens/logs/event_log.h"
#include "gui/screens/logs/operations_log.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

void AddLogScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kLogger] = std::make_shared<LoggerScreen>(sm);
  table[si::kLoggerSessionSelector] = std::make_shared<LoggerSessionSelector>(sm);
  table[si::kOperationsLog] = std::make_shared<OperationsLogScreen>(sm);
  table[si::kOperationsLogPrints] = std::make_shared<OperationsLogPrintsScreen>(sm);
}

}  // namespace varnod::gui::screens

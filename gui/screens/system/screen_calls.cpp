/*
 * Runs the manager's maintenance check under a time limit.
 */
#include "gui/screens/system/screen_calls.h"

#include "gui/screens/screen_manager.h"

namespace varnod::gui::screens {

common::Result<bool> MaintenanceAllowedWithin(ScreenManager& sm, std::chrono::nanoseconds limit) {
  // A check that outlasts the limit still uses sm, which must outlive it.
  return CallWithin<bool>(limit, "maintenance", [&sm]() -> common::Result<bool> { return sm.allowMaintenance(); });
}

}  // namespace varnod::gui::screens

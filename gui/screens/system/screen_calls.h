// How the system, log and firmware screens reach the server's modules: the timed calls,
// kept ports, refusals in the module's words and question answers of the screens'
// shared helpers (module_calls.h), and the maintenance check within a time.
#pragma once

#include <chrono>

#include "common/error.h"
#include "gui/screens/module_calls.h"

namespace varnod::gui::screens {

class ScreenManager;

// The manager's allowMaintenance (false with its notice while a job is loaded), asked on
// the calling task: kNoAnswer when the print player keeps it waiting longer than `limit`.
common::Result<bool> MaintenanceAllowedWithin(ScreenManager& sm, std::chrono::nanoseconds limit);

}  // namespace varnod::gui::screens

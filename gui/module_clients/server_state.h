// The one read of a server part that has no module client: the crash handler's raw
// crash text. Everything else the touchscreen asks goes through the modules' own clients.
#pragma once

#include <string>

#include "common/error.h"

namespace varnod::gui::module_clients {

// GET "/" of the crash handler: the raw crash text (a JSON string); an error while none is
// recorded (204) or when the handler cannot be reached.
common::Result<std::string> GetCrashText(int port);

}  // namespace varnod::gui::module_clients

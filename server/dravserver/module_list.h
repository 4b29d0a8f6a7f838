// The fixed module list: 31 slots, module i on the resolver's port plus one plus i,
// slot 6 kept empty so every later module keeps its port.
#pragma once

#include "server/core/modframe/module.h"

namespace varnod::dravserver {

modframe::ModuleList initializeModules();
// A new event-log module, for the start-up's early start ahead of the hooks.
modframe::ModuleListEntry NewLoggerModule();

}  // namespace varnod::dravserver

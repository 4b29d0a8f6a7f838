// What the crash handler needs of the event log: the texts and notification of a
// crash event in the language that was current, and its append to "log.db".
#pragma once

#include "server/core/crashhandler/panic_handler.h"

namespace varnod::modules::logger {

crashhandler::EventServices CrashEventServices();

}  // namespace varnod::modules::logger

// Refuses an operation while the printer prints. A handler calls Allow first and returns
// at once when it gives false: the refusal has then been written as the reply.
#pragma once

#include "server/core/webengine/engine.h"

namespace varnod::printguard {

inline constexpr char kCannotDetermine[] = "Cannot determine whether a print is in progress.";
inline constexpr char kUnavailableWhilePrinting[] = "This operation is unavailable while printing.";

// Asks the playback module whether a job is loaded. Fails closed: when the playback
// state cannot be learnt, the operation is refused with 503; while a job is loaded,
// with 409.
bool Allow(webengine::Context& c);

}  // namespace varnod::printguard

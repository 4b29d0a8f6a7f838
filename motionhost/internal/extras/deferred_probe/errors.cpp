/*
 * Puts an existing abort or failure under a narrower kind, so callers can tell it apart.
 */
#include "motionhost/internal/extras/deferred_probe/errors.h"

namespace zelto::deferred_probe {

common::Error RangeErrorFrom(const common::Error& abort) { return abort.AsKind(kRangeError); }

common::Error CancelledFrom(const common::Error& error) { return error.AsKind(kCancelled); }

}  // namespace zelto::deferred_probe

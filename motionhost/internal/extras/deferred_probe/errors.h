// The failures of deferred probing, one kind each, shared by every caller (the bed
// mesh, the load-cell probe and its sessions) so that a test by kind finds the same
// failure wherever it surfaces.
//
// Callers that tell the kinds apart test the exact kinds kCancelled and kRangeError
// first, then Is(kAbort) and Is(kError): a range error is an abort (its cause is the
// abort with the same text) and a cancelled run is a failed one (its cause is an error
// of kind kError with the same text).
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/extras/deferred_probe/engine.h"

namespace zelto::deferred_probe {

// An abort of kind kRangeError with `abort` as its cause.
common::Error RangeErrorFrom(const common::Error& abort);
// An error of kind kCancelled with `error` as its cause.
common::Error CancelledFrom(const common::Error& error);

// Deferred probing failed: reported as a command error.
template <typename... Args>
common::Error NewError(std::string_view format, const Args&... args) {
  return common::Errorf(kError, format, args...);
}

// Deferred probing cannot run here: the caller may probe host-paced instead.
template <typename... Args>
common::Error NewAbort(std::string_view format, const Args&... args) {
  return common::Errorf(kAbort, format, args...);
}

// A probe point outside the axis limits.
template <typename... Args>
common::Error NewRangeError(std::string_view format, const Args&... args) {
  return RangeErrorFrom(NewAbort(format, args...));
}

// The user cancelled the run.
template <typename... Args>
common::Error NewCancelled(std::string_view format, const Args&... args) {
  return CancelledFrom(NewError(format, args...));
}

}  // namespace zelto::deferred_probe

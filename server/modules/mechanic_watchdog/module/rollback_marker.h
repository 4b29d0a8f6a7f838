// The firmware-rollback marker: a file holding the process id of a firmware rollback
// that runs now, written by the operating system's rollback tool. While that process
// lives, the motion host's lost-communication error is expected and does not end the
// server.
//
// The marker silences a watchdog, so only its owner may be able to plant it: it lies in
// a directory of its own, and it counts only when that directory and the file belong
// to the expected owner (root on the printer) and neither is writable by anyone else,
// the file is a regular file, and no symbolic link is followed on the way.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnod::modules::mechanic_watchdog {

inline constexpr char kRollbackMarkerPath[] = "/run/dravik/dravik-firmware-rollback.pid";

struct RollbackMarker {
  std::string path = kRollbackMarkerPath;
  uid_t owner = 0;
};

// Whether the marker names a live process (one this process may not signal counts).
bool rollbackInProgress(const RollbackMarker& marker);

}  // namespace varnod::modules::mechanic_watchdog

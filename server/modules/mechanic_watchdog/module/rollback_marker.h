// The firmware-rollback marker: a file holding the process id of a firmware rollback
// that runs now, written by the operating system's rollback tool. While that process
// lives, the motion host's lost-communication error is expected and does not end the
// server.
//
// The marker silences a watchdog, so only its owner may be able to plant it. It lies in
// the shared temporary folder, where anyone may create files; it counts only in the one
// form nobody else can make or change: a regular file, reached without following a
// link, that belongs to the expected owner (root on the printer) and is writable by no
// one else, in a folder of that owner with the sticky bit (so no one else may remove or
// rename the owner's file there). A marker in any other form is ignored with a log line.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnod::modules::mechanic_watchdog {

inline constexpr char kRollbackMarkerPath[] = "/tmp/dravik-firmware-rollback.pid";

struct RollbackMarker {
  std::string path = kRollbackMarkerPath;
  uid_t owner = 0;
};

// Whether the marker names a live process (one this process may not signal counts).
bool rollbackInProgress(const RollbackMarker& marker);

}  // namespace varnod::modules::mechanic_watchdog

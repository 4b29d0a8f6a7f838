// The checks a restore runs on the material-profile and print-list archives of a backup
// set before anything is restored. They look at the archive as such: every entry a
// plain file with a clean, unique name, the expected layout, and every entry read to
// its end so that damaged data and checksums are found. What the profiles and lists
// mean is for their own modules to judge when they load them.
#pragma once

#include <string>

#include "common/error.h"

namespace varnod::modules::backup_manager {

inline constexpr common::ErrorKind kArchiveError{"backup archive"};

// Every file lies under "profiles/" and holds a JSON object.
common::Status ValidateMaterialsArchive(const std::string& path);
// The manifest "printlist.json" (at most 64 MiB) is a JSON array.
common::Status ValidatePrintlistsArchive(const std::string& path);

}  // namespace varnod::modules::backup_manager

// The check a restore runs on the print-list archive of a backup set before anything is
// restored (the material profiles' archive is checked by their own module's
// ValidateBackupFile). It looks at the archive as such: every entry a plain file with a
// clean, unique name, the manifest in place, and every entry read to its end so that
// damaged data and checksums are found. What the lists mean is for their own module to
// judge when it loads them.
#pragma once

#include <string>

#include "common/error.h"

namespace varnod::modules::backup_manager {

inline constexpr common::ErrorKind kArchiveError{"backup archive"};

// The manifest "printlist.json" (at most 64 MiB) is a JSON array.
common::Status ValidatePrintlistsArchive(const std::string& path);

}  // namespace varnod::modules::backup_manager

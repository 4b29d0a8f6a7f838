// File helpers that never lose data on a power cut and never follow a planted link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

inline constexpr ErrorKind kFileError{"file"};

// Replaces `path` with `data` so that a crash at any moment leaves the old or the new
// content: the data goes to a new temporary file in the same directory (created
// exclusively, so no link is followed), is synced, gets `mode`, is renamed over `path`,
// and the directory is synced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Reads a whole file.
Result<std::string> ReadFileText(const std::string& path);

// Syncs a directory, so that a rename or a new entry in it survives a power cut.
Status SyncDirectory(const std::string& dir);

}  // namespace common

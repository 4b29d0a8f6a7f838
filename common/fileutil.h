// File helpers that never lose data on a power cut and never follow a planted link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

// The size and modification time of a file, read with 64-bit times on every board: a
// plain stat fails where time_t has 32 bits once a date passes January 2038.
struct FileStamp {
  std::int64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Of `path`; of the link itself, not what it points to, unless `follow_links`.
Result<FileStamp> StatFile(const std::string& path, bool follow_links = true);
// Of the open file `fd`.
Result<FileStamp> StatFile(int fd);

}  // namespace common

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
// exclusively, so no link is followed, and named by TemporaryName), is synced, gets
// `mode`, is renamed over `path`, and the directory is synced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The name under which a save that publishes by rename writes `final_name` first, in the
// same directory: ".~tmp-", 12 random letters and digits, "-" and the final name (cut to
// 200 bytes). It is hidden, so listings that skip dot files never take it, and it is
// recognisable, so a save killed half-way leaves nothing that RemoveStaleTemporaries
// cannot find.
std::string TemporaryName(std::string_view final_name);
// Whether `name` (one path element) is a name that TemporaryName gives.
bool IsTemporaryName(std::string_view name);

// A temporary just created for a save: its descriptor (write-only) and its path, which
// is `dir` followed by its TemporaryName.
struct Temporary {
  int fd = -1;
  std::string path;
};
// Creates a new temporary for `final_name` exclusively (never through a planted link) as
// `dir` + TemporaryName(final_name), relative to the directory `dirfd` (AT_FDCWD: to
// the working directory). `dir` is empty or ends with "/". Another random name is tried
// when one exists already.
Result<Temporary> CreateTemporary(int dirfd, std::string_view dir, std::string_view final_name, mode_t mode = 0600);

// Removes the temporaries that interrupted saves left in `dir` and, down to `depth`
// levels, in the directories below it; links are never followed and nothing else is
// touched. Meant for a folder whose saves all belong to the caller, called at start
// before any of them begins: a save still running elsewhere would lose its temporary.
// Gives the number of files removed; a directory that does not exist removes none.
Result<int> RemoveStaleTemporaries(const std::string& dir, int depth = 0);
// The same for the temporaries of one file only, for a file that lives in a folder
// which others save into too: at start, before its first save.
Result<int> RemoveStaleTemporariesOf(const std::string& path);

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

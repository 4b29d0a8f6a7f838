// File helpers that never lose data on a power cut and never follow a planted link.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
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
// The final name (as TemporaryName kept it) that the temporary `name` was made for;
// nothing when `name` is no temporary. An owner sweeps the temporaries of a family of
// names by it, such as markers named after an id that a killed save never published.
std::optional<std::string_view> TemporaryFinalName(std::string_view name);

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

// The free name "<path>.damaged-YYYYMMDDTHHMMSSZ" (UTC at `now`; "-2", "-3"... when
// taken) under which a damaged stored file is kept, so that a start that finds a file
// damaged costs that file's data and nothing else, and the file can still be examined.
// A name counts as taken when it, or it followed by one of `companions` ("-wal"), exists.
std::string DamagedName(const std::string& path, std::chrono::system_clock::time_point now,
                        std::initializer_list<std::string_view> companions = {});

// Syncs a directory, so that a rename or a new entry in it survives a power cut.
Status SyncDirectory(const std::string& dir);
// The same for an open directory (one opened with O_PATH too).
Status SyncDirectoryAt(int dirfd);

// A new directory survives a power cut only once the directory that holds it is synced;
// until then a file saved into it is lost with it, however well the file itself was
// synced. Every folder a save may create is made by these two. `sync` is the step
// that syncs a parent (tests trace it).
using DirectorySync = Status (*)(int dirfd);
// Makes the directory `name` in the open directory `dirfd` with `mode` and syncs
// `dirfd`; errors name `shown`. A directory already there is synced too, since whoever
// made it may not have synced it yet.
Status MakeDirectoryAt(int dirfd, const std::string& name, const std::string& shown, mode_t mode = 0755,
                       DirectorySync sync = SyncDirectoryAt);
// Creates `path` and every missing directory above it, each with MakeDirectoryAt, so
// the parents are synced top down before anything is put in the new folders. Links on
// the way are followed, as by mkdir -p. Gives whether `path` itself was made; an
// existing entry that is no directory fails.
Result<bool> CreateDirectoriesDurably(const std::string& path, mode_t mode = 0755,
                                      DirectorySync sync = SyncDirectoryAt);
// Renames `path` to its DamagedName at the current time and syncs its directory with
// `sync`; the name it is kept under. On failure the file is still in place: a rename
// whose sync failed is undone.
Result<std::string> SetAsideDamaged(const std::string& path, DirectorySync sync = SyncDirectoryAt);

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

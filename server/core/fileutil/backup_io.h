// Replacing a file and emptying a directory so that a crash or power loss at any moment
// loses nothing: the old or the new content stays, never neither.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace varnod::fileutil {

inline constexpr common::ErrorKind kResetError{"reset"};

// Replaces `path` with what `writer` produces. The content goes to a new file beside the
// target, which is synced, renamed over the target, and the directory synced; the target
// ends up with the permission bits 0600. An error of the writer leaves the target
// untouched and no temporary file behind.
common::Status WriteFile(const std::string& path,
                         const std::function<common::Status(std::string& out)>& writer);

// Empties a directory by swapping in a new, empty one with the same permission bits and
// removing the old one. A missing directory is created (with its parents, 0755). When
// the swap fails the old directory is put back; when that fails too the error tells
// where the old content was left.
common::Status ClearDirectory(const std::string& path);

}  // namespace varnod::fileutil

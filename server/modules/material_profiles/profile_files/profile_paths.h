// Paths of profile files: cleaning and naming them, resolving the links that assign
// profiles to tools, and keeping the profile routes inside their own folders.
//
// A route that writes, deletes or links a profile is given a path by its caller. The
// file module would accept any path under the storage roots, so each route first
// resolves the path (every link followed, "." and ".." removed) and accepts it only when
// it lies below one of the profile module's own folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::modules::profile_files {

// A path outside the folders a route may touch.
inline constexpr common::ErrorKind kOutsideFolders{"profile path outside folders"};

// Doubled separators, "." and ".." removed lexically, no trailing separator; "." for
// an empty path.
std::string Clean(std::string_view path);
// The last element after trailing separators are removed; "." for an empty path and
// "/" for the root.
std::string Base(std::string_view path);
// `dir` and `name` joined and cleaned.
std::string Join(std::string_view dir, std::string_view name);

// Where `path` leads: the path itself when it is no link, else the end of its chain of
// links. Nothing (and no error) when the path, a link of the chain or the final file
// is missing. Failures: "failed to stat path %q: %w", "failed to resolve symlink %q:
// %w", "failed to access target file %q: %w".
common::Result<std::optional<std::string>> ResolveExisting(const std::string& path);

// The canonical form of a path: every existing link resolved (the final element's only
// with `follow_final`), the missing rest appended, lexically cleaned. Relative paths
// and paths holding a NUL character have none.
common::Result<std::string> Canonical(const std::string& path, bool follow_final);

// Folders whose contents a route may change, given as configured; they are resolved
// at every check, so they may be created after the Folders.
// The status a route answers a refusal of Confine with: 400 for a path that holds a NUL
// byte, 403 for one outside the folders.
int RefusalStatus(const common::Error& refusal);

class Folders {
 public:
  explicit Folders(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // The canonical path when `path` lies strictly below one of the folders, judged
  // where its links lead (with `follow_final`, the final element's too); otherwise
  // kOutsideFolders "Path is outside the profile folders: %s", or, for a path holding
  // a NUL byte, the path rules' kPathHasNul.
  common::Result<std::string> Confine(const std::string& path, bool follow_final) const;
  // Whether a canonical path lies strictly below one of the folders.
  bool Holds(const std::string& canonical) const;

 private:
  std::vector<std::string> dirs_;
};

}  // namespace varnod::modules::profile_files

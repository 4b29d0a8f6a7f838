/*
 * Turns path text into cleaned names, finds the file a link leads to, and tests whether a path
 * lies below a configured set of folders. Clean, Base and Join work on text alone, while the other
 * path functions consult the file system. Folders::Confine puts its argument in canonical form,
 * has Holds compare that with each folder, and returns the canonical string, so a caller should go
 * on with that one.
 */
#include "server/modules/material_profiles/profile_files/profile_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/format.h"
#include "server/core/pathutil/path_util.h"

namespace varnod::modules::profile_files {

namespace {

common::Error SysError(std::string_view op, const std::string& path, int err) {
  return common::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// ENOTDIR means a parent in the path is not a directory, as in "a.json/b", so nothing can exist
// there either.
bool Missing(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  // Normalising keeps a trailing separator: "a//b/../c/" becomes "a/c/", and the loop then cuts it
  // to "a/c". Its size test keeps "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "///" has shrunk to "/" by now; the substr below would turn that into an empty name.
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  // A leading "/" in `name` does not replace `dir`, but ".." can still climb: "a/b" and "../c"
  // give "a/c".
  return Clean(std::string(dir) + "/" + std::string(name));
}

common::Result<std::optional<std::string>> ResolveExisting(const std::string& path) {
  struct stat st {};
  // lstat describes the link itself; stat would follow it and S_ISLNK could never hold.
  if (::lstat(path.c_str(), &st) != 0) {
    if (Missing(errno)) return std::optional<std::string>{};
    return common::Fail(common::Errorf("failed to stat path %q: %w", path, SysError("lstat", path, errno)));
  }
  std::string target = path;
  if (S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
      if (Missing(errno)) return std::optional<std::string>{};
      return common::Fail(common::Errorf("failed to resolve symlink %q: %w", path, SysError("realpath", path, errno)));
    }
    target = real;
    std::free(real);
  }
  if (::stat(target.c_str(), &st) != 0) {
    if (Missing(errno)) return std::optional<std::string>{};
    return common::Fail(common::Errorf("failed to access target file %q: %w", target, SysError("stat", target, errno)));
  }
  return std::optional<std::string>(std::move(target));
}

common::Result<std::string> Canonical(const std::string& path, bool follow_final) {
  RETURN_IF_ERROR(pathutil::CheckPathText(path));
  return pathutil::CanonicalPath(path, follow_final);
}

int RefusalStatus(const common::Error& refusal) { return refusal.Is(pathutil::kPathHasNul) ? 400 : 403; }

bool Folders::Holds(const std::string& canonical) const {
  for (const std::string& dir : dirs_) {
    auto root = pathutil::CanonicalPath(dir, /*follow_final=*/true);
    if (!root) continue;
    // The closing separator stops "/data/p" from matching "/data/p2/x"; the root already ends in
    // one.
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    if (canonical.size() > prefix.size() && canonical.starts_with(prefix)) return true;
  }
  return false;
}

common::Result<std::string> Folders::Confine(const std::string& path, bool follow_final) const {
  auto canonical = Canonical(path, follow_final);
  // Keeps the NUL error's kind, which RefusalStatus maps to 400; other failures become
  // kOutsideFolders, hence 403.
  if (!canonical && canonical.error().Is(pathutil::kPathHasNul)) return common::Fail(canonical.error());
  if (!canonical || !Holds(*canonical)) {
    return common::Fail(common::Errorf(kOutsideFolders, "Path is outside the profile folders: %s", path));
  }
  return *canonical;
}

}  // namespace varnod::modules::profile_files

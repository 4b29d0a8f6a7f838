/*
 * Finds the build tree's root once, keeps it for the whole run, and joins relative paths to it; an
 * empty root means none was found.
 */
#include "common/buildtree/build_path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace common::buildtree {
namespace {

namespace fs = std::filesystem;

// The build tree's root: the nearest folder above the program that holds CMakeCache.txt.
std::string FindRoot() {
  std::error_code ec;
  fs::path at = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
    if (fs::exists(at / "CMakeCache.txt", ec)) return at.string();
    // The parent of "/" is "/" itself, so without this stop the loop would never end.
    if (at == at.root_path()) break;
  }
  return "";
}

const std::string& Root() {
  // Set on first call, so another unit's static initialiser may call Join early.
  static const std::string root = FindRoot();
  return root;
}

[[maybe_unused]] const std::string& kFoundBeforeMain = Root();

}  // namespace

std::string Join(const char* relative) {
  if (relative == nullptr || relative[0] == '\0' || relative[0] == '/') return relative == nullptr ? "" : relative;
  if (Root().empty()) {
    std::fprintf(stderr, "no build tree (CMakeCache.txt) above this program for the path %s\n", relative);
    std::abort();
  }
  // Works on the text alone: root /w/build with "../src/a" gives /w/src/a.
  return (fs::path(Root()) / relative).lexically_normal().string();
}

}  // namespace common::buildtree

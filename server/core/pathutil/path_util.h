// Which paths the server's file APIs may touch, and opening them safely.
//
// The allowed roots are the environment's media, compatibility, persistent, temporary and
// read-only directories and "/tmp/". A path is allowed when its canonical form (the
// longest existing leading part with every link resolved, the rest appended, "." and
// ".." removed) lies under one of them. The server's own files are never reachable,
// whatever the roots: its databases, the motion host's configuration and the crash file.
//
// A check followed by a separate open can be raced: a link swapped in between sends the
// open elsewhere. OpenAllowed and OpenAllowedParent therefore resolve and check in the
// same step as the open: the path is opened relative to its root with the kernel
// refusing any escape (openat2 with RESOLVE_BENEATH), or, on kernels without openat2,
// opened without following a final link and its descriptor checked afterwards.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"

namespace varnod::pathutil {

inline constexpr common::ErrorKind kPathNotAllowed{"path_not_allowed"};
inline constexpr common::ErrorKind kPathProtected{"path_protected"};
inline constexpr common::ErrorKind kPathNotExist{"path_not_exist"};
inline constexpr common::ErrorKind kPathHasNul{"path_has_nul"};

// A path holding a NUL byte reaches the system cut at that byte, so it would name
// another file than the one judged: refused (kind kPathHasNul, "Path contains a NUL
// byte: %q") by every route where a request's path becomes a file path, with 400. The
// checks below refuse such a path as not allowed as well.
common::Status CheckPathText(std::string_view path);

// The crash output of the server; only the server's run-time writes it.
inline constexpr char kCrashFilePath[] = "/tmp/dravserver-horrible-crash.log";

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory opened beneath its root and a name inside it, for the *at() calls that
// create, remove or rename entries (symlinkat, unlinkat, renameat, mkdirat).
struct ParentDir {
  UniqueFd dir;
  std::string name;
};

struct ReadonlyCheck {
  bool readonly = false;
  std::optional<common::Error> error;
};

class DravserverPathUtil {
 public:
  // Roots from the environment's storage paths; the protected files from its persistent
  // path and motion-host configuration, and the crash file.
  explicit DravserverPathUtil(const env::Environment& environment);
  DravserverPathUtil(env::StorageEnv storage, std::vector<std::string> protected_files);

  bool IsAllowedPath(const std::string& path) const;
  // For a link to be created at `path`: the parent in canonical form, the last element
  // as it is.
  bool IsAllowedPathForSymlink(const std::string& path) const;
  // Whether the path lies in the read-only tree. A missing path still gets the answer,
  // with an error of kind kPathNotExist; any other failure gives false and the error.
  ReadonlyCheck IsReadonlyPath(const std::string& path, bool keep_final_link) const;

  // Opens an allowed path with open(2) `flags` and `mode`, refusing the server's own
  // files and any link that leads out of the path's root at the moment of the open.
  common::Result<UniqueFd> OpenAllowed(const std::string& path, int flags, mode_t mode = 0) const;
  // Opens the directory that would hold `path` (allowed as for IsAllowedPathForSymlink)
  // and gives the last element.
  common::Result<ParentDir> OpenAllowedParent(const std::string& path) const;

  // The roots in order, each ending with "/".
  const std::vector<std::string>& Roots() const { return roots_; }
  const std::vector<std::string>& ProtectedFiles() const { return protected_; }

 private:
  std::optional<std::string> RootOf(const std::string& canonical) const;
  bool IsProtected(const std::string& canonical) const;
  bool IsProtectedInode(dev_t dev, ino_t ino) const;

  env::StorageEnv storage_;
  std::vector<std::string> roots_;
  std::vector<std::string> protected_;
};

// The canonical form of an absolute path, as described above; `follow_final` resolves
// a final element that is an existing link.
common::Result<std::string> CanonicalPath(const std::string& path, bool follow_final);

// Opens `relative` beneath the directory `root` so that no link or ".." can lead out
// of it. `use_openat2` false takes the fallback used on kernels without openat2.
common::Result<UniqueFd> OpenBeneath(const std::string& root, const std::string& relative,
                                     int flags, mode_t mode, bool use_openat2 = true);

}  // namespace varnod::pathutil

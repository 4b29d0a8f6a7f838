#include "server/core/pathutil/path_util.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/format.h"

namespace varnod::pathutil {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkDepth = 40;
constexpr common::ErrorKind kPathError{"path"};

common::Error Errno(std::string_view op, const std::string& path, int err) {
  const common::ErrorKind& kind = (err == ENOENT) ? kPathNotExist : kPathError;
  return common::Errorf(kind, "%s %s: %s", op, path, std::strerror(err));
}

common::Error NotAllowed(const std::string& path) {
  return common::Errorf(kPathNotAllowed, "path is not allowed: %s", path);
}

common::Error Refused(const std::string& path) {
  return common::Errorf(kPathProtected, "access to a server file is refused: %s", path);
}

std::string StripTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Removes "." and ".." elements and doubled separators, without a trailing separator.
std::string Clean(const std::string& p) {
  return StripTrailingSlashes(fs::path(p).lexically_normal().string());
}

std::pair<std::string, std::string> SplitLast(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  return {slash == 0 ? "/" : StripTrailingSlashes(p.substr(0, slash)), p.substr(slash + 1)};
}

std::string WithSlash(std::string root) {
  if (!root.empty() && root.back() != '/') root.push_back('/');
  return root;
}

common::Result<std::string> Canonical(const std::string& path, bool follow_final, int depth);

// Resolves every link of a path that exists; a final link whose target is missing is
// followed by hand, since its target can still be judged.
common::Result<std::string> ResolveExisting(const std::string& existing, int depth) {
  if (char* real = ::realpath(existing.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  const int err = errno;
  if (err != ENOENT || depth >= kMaxLinkDepth) return common::Fail(Errno("realpath", existing, err));
  char target[PATH_MAX];
  const ssize_t n = ::readlink(existing.c_str(), target, sizeof target - 1);
  if (n < 0) return common::Fail(Errno("readlink", existing, errno));
  target[n] = '\0';
  std::string next(target);
  if (next.empty() || next.front() != '/') {
    const std::string parent = TRY(ResolveExisting(SplitLast(existing).first, depth + 1));
    next = parent + "/" + next;
  }
  return Canonical(next, true, depth + 1);
}

common::Result<std::string> Canonical(const std::string& path, bool follow_final, int depth) {
  if (path.empty() || path.front() != '/') return common::Fail(NotAllowed(path));
  std::string existing = StripTrailingSlashes(path);
  std::vector<std::string> missing;  // innermost first
  for (;;) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    const int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || existing == "/") {
      return common::Fail(Errno("lstat", existing, err));
    }
    auto [parent, name] = SplitLast(existing);
    missing.push_back(std::move(name));
    existing = std::move(parent);
  }

  std::string resolved;
  if (missing.empty() && !follow_final && existing != "/") {
    auto [parent, name] = SplitLast(existing);
    resolved = TRY(ResolveExisting(parent, depth)) + "/" + name;
  } else {
    resolved = TRY(ResolveExisting(existing, depth));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved += "/" + *it;
  return Clean(resolved);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

common::Status CheckPathText(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return common::Ok();
  return common::Fail(common::Errorf(kPathHasNul, "Path contains a NUL byte: %q", std::string(path)));
}

common::Result<std::string> CanonicalPath(const std::string& path, bool follow_final) {
  if (!CheckPathText(path)) return common::Fail(NotAllowed(path));
  return Canonical(path, follow_final, 0);
}

common::Result<UniqueFd> OpenBeneath(const std::string& root, const std::string& relative,
                                     int flags, mode_t mode, bool use_openat2) {
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return common::Fail(Errno("open", root, errno));
  const std::string rel = relative.empty() ? "." : relative;
  const std::string shown = WithSlash(root) + relative;
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;

  if (use_openat2) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int err = errno;
    if (err == EXDEV) return common::Fail(NotAllowed(shown));
    if (err != ENOSYS) return common::Fail(Errno("open", shown, err));
  }

  // Without openat2: never follow a final link, and judge where the descriptor
  // really points once it is open.
  UniqueFd fd(::openat(root_fd.get(), rel.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, creates ? mode : 0));
  if (!fd) return common::Fail(Errno("open", shown, errno));
  char real[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const ssize_t n = ::readlink(proc.c_str(), real, sizeof real - 1);
  if (n < 0) return common::Fail(Errno("readlink", proc, errno));
  real[n] = '\0';
  auto root_real = ResolveExisting(root, 0);
  if (!root_real) return common::Fail(root_real.error());
  const std::string opened(real);
  if (opened != *root_real && !opened.starts_with(WithSlash(*root_real))) {
    return common::Fail(NotAllowed(shown));
  }
  return fd;
}

DravserverPathUtil::DravserverPathUtil(const env::Environment& environment)
    : DravserverPathUtil(
          environment.Storage,
          {
              (fs::path(environment.Storage.PersistantPath) / "storage.db").string(),
              (fs::path(environment.Storage.PersistantPath) / "storage.db-lock").string(),
              (fs::path(environment.Storage.PersistantPath) / "log.db").string(),
              (fs::path(environment.Storage.PersistantPath) / "log.db-journal").string(),
              (fs::path(environment.Storage.PersistantPath) / "log.db-wal").string(),
              (fs::path(environment.Storage.PersistantPath) / "log.db-shm").string(),
              environment.ZeltoSettings.ZeltoConfigPath,
              kCrashFilePath,
          }) {}

DravserverPathUtil::DravserverPathUtil(env::StorageEnv storage,
                                       std::vector<std::string> protected_files)
    : storage_(std::move(storage)) {
  for (const std::string* root : {&storage_.MediaPath, &storage_.CompatStoragePath,
                                  &storage_.PersistantPath, &storage_.TempPath,
                                  &storage_.ReadOnly}) {
    // A root is a directory: "/media" must not admit "/mediafile".
    if (!root->empty()) roots_.push_back(WithSlash(*root));
  }
  roots_.push_back("/tmp/");
  for (std::string& p : protected_files) {
    if (!p.empty() && p.front() == '/') protected_.push_back(Clean(p));
  }
}

std::optional<std::string> DravserverPathUtil::RootOf(const std::string& canonical) const {
  std::optional<std::string> widest;
  for (const std::string& root : roots_) {
    if (canonical.starts_with(root) && (!widest || root.size() < widest->size())) widest = root;
  }
  return widest;
}

bool DravserverPathUtil::IsProtectedInode(dev_t dev, ino_t ino) const {
  for (const std::string& p : protected_) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
  }
  return false;
}

bool DravserverPathUtil::IsProtected(const std::string& canonical) const {
  for (const std::string& p : protected_) {
    if (p == canonical) return true;
    auto real = CanonicalPath(p, true);
    if (real && *real == canonical) return true;
  }
  // Another name for the same file (a hard link, a bind mount) is refused as well.
  struct stat st {};
  return ::stat(canonical.c_str(), &st) == 0 && IsProtectedInode(st.st_dev, st.st_ino);
}

bool DravserverPathUtil::IsAllowedPath(const std::string& path) const {
  auto canonical = CanonicalPath(path, true);
  return canonical && RootOf(*canonical) && !IsProtected(*canonical);
}

bool DravserverPathUtil::IsAllowedPathForSymlink(const std::string& path) const {
  if (path.empty() || path.front() != '/' || !CheckPathText(path)) return false;
  auto [parent, name] = SplitLast(StripTrailingSlashes(path));
  if (name.empty()) return false;
  auto canonical_parent = CanonicalPath(parent, true);
  if (!canonical_parent) return false;
  const std::string full = Clean(*canonical_parent + "/" + name);
  return RootOf(full) && !IsProtected(full);
}

ReadonlyCheck DravserverPathUtil::IsReadonlyPath(const std::string& path, bool keep_final_link) const {
  auto canonical = CanonicalPath(path, !keep_final_link);
  if (!canonical) return {false, canonical.error()};
  const std::string root = WithSlash(storage_.ReadOnly);
  const bool readonly = !root.empty() && canonical->starts_with(root);
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0) return {readonly, Errno("lstat", path, errno)};
  return {readonly, std::nullopt};
}

common::Result<UniqueFd> DravserverPathUtil::OpenAllowed(const std::string& path, int flags,
                                                        mode_t mode) const {
  auto canonical = CanonicalPath(path, (flags & O_NOFOLLOW) == 0);
  if (!canonical) {
    if (canonical.error().Is(kPathNotAllowed)) return common::Fail(canonical.error());
    return common::Fail(NotAllowed(path));
  }
  const auto root = RootOf(*canonical);
  if (!root) return common::Fail(NotAllowed(path));
  if (IsProtected(*canonical)) return common::Fail(Refused(path));

  // Truncate only once the opened file is known not to be one of the server's own.
  const bool truncate = (flags & O_TRUNC) != 0;
  UniqueFd fd = TRY(OpenBeneath(*root, canonical->substr(root->size()), flags & ~O_TRUNC, mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Fail(Errno("stat", path, errno));
  if (IsProtectedInode(st.st_dev, st.st_ino)) return common::Fail(Refused(path));
  if (truncate && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return common::Fail(Errno("truncate", path, errno));
  }
  return fd;
}

common::Result<ParentDir> DravserverPathUtil::OpenAllowedParent(const std::string& path) const {
  if (path.empty() || path.front() != '/' || !CheckPathText(path)) return common::Fail(NotAllowed(path));
  auto [parent, name] = SplitLast(StripTrailingSlashes(path));
  if (name.empty() || name == "." || name == "..") return common::Fail(NotAllowed(path));
  auto canonical_parent = CanonicalPath(parent, true);
  if (!canonical_parent) return common::Fail(NotAllowed(path));
  const std::string full = Clean(*canonical_parent + "/" + name);
  const auto root = RootOf(full);
  if (!root) return common::Fail(NotAllowed(path));
  if (IsProtected(full)) return common::Fail(Refused(path));

  const std::string parent_with_slash = WithSlash(*canonical_parent);
  UniqueFd dir = TRY(OpenBeneath(*root, parent_with_slash.substr(root->size()),
                                 O_PATH | O_DIRECTORY, 0));
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      IsProtectedInode(st.st_dev, st.st_ino)) {
    return common::Fail(Refused(path));
  }
  return ParentDir{std::move(dir), name};
}

}  // namespace varnod::pathutil

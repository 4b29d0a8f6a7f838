/*
 * Replaces, sets aside, reads and inspects files, and creates directories, in an order meant to
 * leave either the old or the new state on disk after a crash. New content goes to a randomly
 * named temporary beside its target, is synced, and only then is renamed over it, after which the
 * directory is synced so that the rename itself lasts. Temporaries left by an interrupted write
 * are recognised by the shape of their names, so the functions that build, test and sweep those
 * names must agree. System call failures come back as errors that carry the errno text.
 */
#include "common/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "common/format.h"

namespace common {
namespace {

// Reads errno when it is called, so a caller that must close a descriptor first has to save errno
// or build the error before closing.
Error Errno(std::string_view what, const std::string& path) {
  return Errorf(kFileError, "%s %s: %s", what, path, std::strerror(errno));
}

// Gives "a" for "a/b", "/" for "/b" and "." for a bare "b", so the result can always be opened as
// a directory.
std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr std::string_view kTempPrefix = ".~tmp-";
constexpr std::string_view kTempChars = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandom = 12;
// The longest temporary name is 6 + 12 + 1 + 200 = 219 bytes, under the Linux limit of 255.
constexpr std::size_t kTempNameKept = 200;  // the final name's share, within NAME_MAX

std::string RandomSuffix() {
  // One generator per thread, so concurrent writers need no lock around its state.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s(kTempRandom, 'x');
  for (auto& c : s) c = kTempChars[gen() % kTempChars.size()];
  return s;
}

// Whether `name` is a temporary of `final_name` (any, when it is empty).
bool IsTemporaryOf(std::string_view name, std::string_view final_name) {
  if (!IsTemporaryName(name)) return false;
  if (final_name.empty()) return true;
  // The final name is cut just as TemporaryName cuts it, so a name longer than 200 bytes still
  // matches its own temporaries.
  return name.substr(kTempPrefix.size() + kTempRandom + 1) == final_name.substr(0, kTempNameKept);
}

// Removes the temporaries (of `final_name` only, when it is not empty) of the open
// directory `fd` (which it closes), descending `depth` more levels; `shown` names it in
// errors.
Result<int> RemoveTemporariesIn(int fd, const std::string& shown, int depth, std::string_view final_name = {}) {
  // On success the stream owns the descriptor and closedir closes it; only on failure must it be
  // closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    Error err = Errno("open", shown);
    ::close(fd);
    return Fail(std::move(err));
  }
  int removed = 0;
  // A failure does not stop the sweep. The first one is kept and returned at the end in place of
  // the count, even if files were removed.
  std::optional<Error> first;
  std::vector<std::string> below;
  errno = 0;
  for (dirent* e = ::readdir(d); e != nullptr; e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, perhaps because it has just vanished, is skipped. Links
    // are not followed, so a link is neither removed nor descended into.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) below.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && IsTemporaryOf(name, final_name)) {
      // A file that someone else removed in the meantime is neither counted nor an error.
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
        ++removed;
      } else if (errno != ENOENT && !first) {
        first = Errno("remove", shown + "/" + std::string(name));
      }
    }
  }
  for (const std::string& name : below) {
    // Opened relative to the directory being read, and not through a link, in case the name was
    // replaced since it was examined.
    const int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    // The final name is not passed on: the sweep for one file starts at depth 0 and so never gets
    // here.
    auto n = RemoveTemporariesIn(sub, shown + "/" + name, depth - 1);
    if (n) {
      removed += *n;
    } else if (!first) {
      first = n.error();
    }
  }
  ::closedir(d);
  if (first) return Fail(*first);
  return removed;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  // A write may take only part of the data, so the part written is dropped from the front and the
  // rest tried again; an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// `name` serves only the error text, since a stat by descriptor has an empty path to show.
Result<FileStamp> Statx(int dirfd, const std::string& path, int flags, const std::string& name) {
  struct statx st {};
  if (::statx(dirfd, path.c_str(), flags, STATX_SIZE | STATX_MTIME, &st) != 0) return Fail(Errno("stat", name));
  FileStamp stamp;
  stamp.size = static_cast<std::int64_t>(st.stx_size);
  stamp.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.stx_mtime.tv_sec) + std::chrono::nanoseconds(st.stx_mtime.tv_nsec)));
  return stamp;
}

}  // namespace

Result<FileStamp> StatFile(const std::string& path, bool follow_links) {
  return Statx(AT_FDCWD, path, follow_links ? 0 : AT_SYMLINK_NOFOLLOW, path);
}

// The empty path together with AT_EMPTY_PATH makes statx describe the descriptor itself.
Result<FileStamp> StatFile(int fd) { return Statx(fd, "", AT_EMPTY_PATH, "fd " + std::to_string(fd)); }

std::string DamagedName(const std::string& path, std::chrono::system_clock::time_point now,
                        std::initializer_list<std::string_view> companions) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  auto taken = [&](const std::string& name) {
    struct stat st {};
    // lstat also sees a link whose target is gone, so such a name counts as taken.
    if (::lstat(name.c_str(), &st) == 0) return true;
    // A name is free only if no companion stands beside it either: with companion "-wal", an
    // existing name plus "-wal" rules that name out.
    for (const std::string_view companion : companions) {
      if (::lstat((name + std::string(companion)).c_str(), &st) == 0) return true;
    }
    return false;
  };
  std::string name = base;
  // The plain stamp is the first candidate, so numbering starts at "-2" for a second file set
  // aside within the same second.
  for (int n = 2; taken(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

Result<std::string> SetAsideDamaged(const std::string& path, DirectorySync sync) {
  const std::string dir = DirectoryOf(path);
  // Opened before the rename, so that a directory that cannot be opened fails while the file is
  // still untouched.
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Fail(Errno("open", dir));
  const std::string aside = DamagedName(path, std::chrono::system_clock::now());
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    Error err = Errno("rename", path);
    ::close(dirfd);
    return Fail(std::move(err));
  }
  Status synced = sync(dirfd);
  // Callers take a failure for a file still in place, so a rename that did not reach
  // the disk is undone; one that cannot be undone leaves the file set aside after all.
  const bool undone = !synced && ::rename(aside.c_str(), path.c_str()) == 0;
  ::close(dirfd);
  if (undone) return Fail(synced.error());
  return aside;
}

Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", dir));
  int rc = ::fsync(fd);
  // close may change errno, so the value from fsync is kept and put back for the message.
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return Fail(Errno("sync", dir));
  }
  return Ok();
}

Status SyncDirectoryAt(int dirfd) {
  // fsync refuses a descriptor opened with O_PATH; "." reopens the directory itself.
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", "fd " + std::to_string(dirfd)));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return Fail(Errno("sync", "fd " + std::to_string(dirfd)));
  }
  return Ok();
}

Status MakeDirectoryAt(int dirfd, const std::string& name, const std::string& shown, mode_t mode,
                       DirectorySync sync) {
  if (::mkdirat(dirfd, name.c_str(), mode) != 0) {
    if (errno != EEXIST) return Fail(Errno("mkdir", shown));
    struct stat st {};
    // Follows links, so a link to a directory is accepted as the directory.
    if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) return Fail(Errno("mkdir", shown));
    if (!S_ISDIR(st.st_mode)) {
      // The stat succeeded and left no useful errno, so the one for the message is set by hand.
      errno = ENOTDIR;
      return Fail(Errno("mkdir", shown));
    }
  }
  // Synced even when the directory was already there, since whoever made it may not have synced
  // the parent yet.
  return sync(dirfd);
}

// Returns false when the directory was there at the start and true when levels had to be made.
// Each level's parent is synced before the next level is begun.
Result<bool> CreateDirectoriesDurably(const std::string& path, mode_t mode, DirectorySync sync) {
  if (path.empty()) {
    errno = ENOENT;
    return Fail(Errno("mkdir", path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    errno = ENOTDIR;
    return Fail(Errno("mkdir", path));
  }
  if (errno != ENOENT) return Fail(Errno("mkdir", path));
  // The deepest directory that exists, then each missing level downward from it.
  std::vector<std::string> missing;  // innermost first
  // For "a/b/c" where only "a" exists, the loop collects "c", then "b", and stops with "a"; the
  // levels are then made in reverse, "b" first.
  std::string existing = path;
  while (existing.size() > 1 && existing.back() == '/') existing.pop_back();
  for (;;) {
    const auto slash = existing.rfind('/');
    const std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
    // Doubled slashes give empty names; these and "." name no level of their own.
    if (!name.empty() && name != ".") missing.push_back(name);
    existing = slash == std::string::npos ? "." : slash == 0 ? "/" : existing.substr(0, slash);
    if (existing == "." || existing == "/" || ::stat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(Errno("mkdir", existing));
  }
  // The descriptor only anchors the calls below, and O_PATH needs no read permission on the
  // directory.
  int at = ::open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return Fail(Errno("open", existing));
  // Root is shown as empty, so that the first level reads "/a" and not "//a".
  std::string shown = existing == "/" ? "" : existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    shown = shown.empty() && existing == "." ? *it : shown + "/" + *it;
    Status made = MakeDirectoryAt(at, *it, shown, mode, sync);
    // The new level is opened before its parent is closed, so the walk goes on from the directory
    // itself without resolving the whole path again.
    const int next = made ? ::openat(at, it->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (made && next < 0) made = Fail(Errno("open", shown));
    ::close(at);
    if (!made) return Fail(made.error());
    at = next;
  }
  ::close(at);
  return true;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirectoryOf(path);
  const std::size_t slash = path.rfind('/');  // npos + 1 is 0: a bare name
  // The temporary lies in the target's own directory because a rename cannot cross file systems.
  auto [fd, tmp] = TRY(CreateTemporary(AT_FDCWD, std::string_view(path).substr(0, slash + 1),
                                       std::string_view(path).substr(slash + 1)));

  auto abandon = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return abandon(st.error());
  // The mode given at creation is narrowed by the umask; this sets exactly the one asked for.
  if (::fchmod(fd, mode) != 0) return abandon(Errno("chmod", tmp));
  // Must come before the rename, or a crash could leave the final name on a file whose content
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(Errno("sync", tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Errno("close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errno("rename", path);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  }
  // An error from here comes after the rename, so readers already see the new content.
  return SyncDirectory(dir);
}

std::string TemporaryName(std::string_view final_name) {
  std::string name(kTempPrefix);
  name += RandomSuffix();
  name += '-';
  name += final_name.substr(0, kTempNameKept);
  return name;
}

// On success the caller owns both the open descriptor and the file, and has to close the one and
// rename or remove the other.
Result<Temporary> CreateTemporary(int dirfd, std::string_view dir, std::string_view final_name, mode_t mode) {
  Temporary t;
  for (int attempt = 0; attempt < 16; ++attempt) {
    t.path = std::string(dir) + TemporaryName(final_name);
    // O_EXCL with O_CREAT never follows a link planted at the temporary name.
    t.fd = ::openat(dirfd, t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (t.fd >= 0) return t;
    // Only a name that is already taken is worth another random try; any other failure would
    // repeat itself.
    if (errno != EEXIST) break;
  }
  return Fail(Errno("create", t.path));
}

bool IsTemporaryName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  // The size test guards the index: after the prefix, "abcdefghijkl-x" has its dash at position
  // 12. An empty final name after the dash is accepted.
  if (name.size() <= kTempRandom || name[kTempRandom] != '-') return false;
  return name.substr(0, kTempRandom).find_first_not_of(kTempChars) == std::string_view::npos;
}

std::optional<std::string_view> TemporaryFinalName(std::string_view name) {
  if (!IsTemporaryName(name)) return std::nullopt;
  // A view into the caller's `name`, valid no longer than that, holding at most the first 200
  // bytes of a name made by TemporaryName.
  return name.substr(kTempPrefix.size() + kTempRandom + 1);
}

Result<int> RemoveStaleTemporaries(const std::string& dir, int depth) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A directory that does not exist holds no temporaries, so the answer is zero and not an
    // error.
    if (errno == ENOENT) return 0;
    return Fail(Errno("open", dir));
  }
  return RemoveTemporariesIn(fd, dir, depth);
}

Result<int> RemoveStaleTemporariesOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Needed for a path that ends in a slash: an empty name passed on would match every temporary in
  // the directory.
  if (name.empty()) return 0;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return Fail(Errno("open", dir));
  }
  return RemoveTemporariesIn(fd, dir, 0, name);
}

Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::string out;
  char buf[65536];
  // Reads until the end and does not rely on the reported size, so files that report size 0, such
  // as those under /proc, come back whole.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = Errno("read", path);
      ::close(fd);
      return Fail(std::move(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace common

#include "common/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "common/format.h"

namespace common {
namespace {

Error Errno(std::string_view what, const std::string& path) {
  return Errorf(kFileError, "%s %s: %s", what, path, std::strerror(errno));
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(12, 'x');
  for (auto& c : s) c = kChars[gen() % (sizeof(kChars) - 1)];
  return s;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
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

Result<FileStamp> StatFile(int fd) { return Statx(fd, "", AT_EMPTY_PATH, "fd " + std::to_string(fd)); }

Status SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", dir));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return Fail(Errno("sync", dir));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirectoryOf(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = path + ".tmp-" + RandomSuffix();
    // O_EXCL with O_CREAT never follows a link planted at the temporary name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Errno("create", tmp));
  }
  if (fd < 0) return Fail(Errno("create", tmp));

  auto abandon = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return abandon(st.error());
  if (::fchmod(fd, mode) != 0) return abandon(Errno("chmod", tmp));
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
  return SyncDirectory(dir);
}

Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::string out;
  char buf[65536];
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

#include "server/modules/mechanic_watchdog/module/rollback_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "server/core/pathutil/path_util.h"

namespace varnod::modules::mechanic_watchdog {

namespace {

// Owned by `owner` and writable by no one else.
bool OwnedAlone(int fd, uid_t owner, bool directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool rollbackInProgress(const RollbackMarker& marker) {
  const auto slash = marker.path.rfind('/');
  if (slash == std::string::npos || slash + 1 == marker.path.size()) return false;
  const std::string dir = slash == 0 ? "/" : marker.path.substr(0, slash);
  const std::string name = marker.path.substr(slash + 1);

  pathutil::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0 || !OwnedAlone(dir_fd.get(), marker.owner, true)) return false;
  pathutil::UniqueFd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 || !OwnedAlone(file.get(), marker.owner, false)) return false;

  char buf[64];
  const ssize_t n = ::read(file.get(), buf, sizeof buf);
  if (n <= 0) return false;
  const std::string_view text = Trim(std::string_view(buf, static_cast<std::size_t>(n)));
  long long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid < 1 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing; it only tells whether the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace varnod::modules::mechanic_watchdog

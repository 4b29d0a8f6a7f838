/*
 * Answers whether a rollback runs by narrowing down in steps: does the path exist, is its folder
 * acceptable, is the file acceptable, does its content name a live process. Folder and file are
 * judged through open descriptors, and the file is opened relative to the folder's, so the objects
 * checked are the ones used. Each step that fails answers false, which leaves the watchdog to act
 * on the error. A log line is written when the folder or file is refused or cannot be opened, not
 * for an absent marker or unusable content.
 */
#include "server/modules/mechanic_watchdog/module/rollback_marker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/pathutil/path_util.h"

namespace varnod::modules::mechanic_watchdog {

namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void Ignored(const RollbackMarker& marker, std::string_view why) {
  modframe::LogLine(common::Sprintf("mechanic-wd: firmware rollback marker %s ignored: %s", marker.path, why));
}

// Why the folder cannot hold a trusted marker; empty when it can.
std::string UnsafeFolder(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return "its folder is not a directory";
  if (st.st_uid != owner) return common::Sprintf("its folder belongs to uid %d", static_cast<int>(st.st_uid));
  if ((st.st_mode & S_ISVTX) == 0) return "its folder has no sticky bit";
  return "";
}

// Why the file is no trusted marker; empty when it is.
std::string UnsafeFile(const struct stat& st, uid_t owner) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != owner) return common::Sprintf("it belongs to uid %d", static_cast<int>(st.st_uid));
  // Mode 0644 passes, while 0646 has the write bit for others and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write it";
  return "";
}

}  // namespace

bool rollbackInProgress(const RollbackMarker& marker) {
  const auto slash = marker.path.rfind('/');
  // A path without a slash, or with nothing after the last one, names no file in a folder.
  if (slash == std::string::npos || slash + 1 == marker.path.size()) return false;
  // "/tmp/x.pid" splits into "/tmp" and "x.pid". For "/x.pid" the part before the slash is empty,
  // so the root folder is named explicitly.
  const std::string dir = slash == 0 ? "/" : marker.path.substr(0, slash);
  const std::string name = marker.path.substr(slash + 1);

  // Nothing there is the usual case: no rollback, and nothing to tell.
  struct stat st {};
  if (::lstat(marker.path.c_str(), &st) != 0) return false;

  pathutil::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    Ignored(marker, common::Sprintf("its folder cannot be opened without following a link: %s", std::strerror(errno)));
    return false;
  }
  // Reuses `st`, replacing what lstat found. The folder is judged before the file, because a
  // file's own owner and mode do not settle who may swap it for another.
  if (::fstat(dir_fd.get(), &st) != 0) return false;
  if (const std::string why = UnsafeFolder(st, marker.owner); !why.empty()) {
    Ignored(marker, why);
    return false;
  }
  // Non-blocking, so a fifo in the marker's place cannot hold the watchdog.
  pathutil::UniqueFd file(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    // The file can vanish between lstat and this open, so ENOENT is treated like an absent marker.
    // ELOOP is how O_NOFOLLOW reports a link.
    if (errno == ENOENT) return false;  // removed meanwhile: the rollback ended
    Ignored(marker, errno == ELOOP ? std::string("it is a symbolic link")
                                   : common::Sprintf("it cannot be opened: %s", std::strerror(errno)));
    return false;
  }
  if (::fstat(file.get(), &st) != 0) return false;
  if (const std::string why = UnsafeFile(st, marker.owner); !why.empty()) {
    Ignored(marker, why);
    return false;
  }

  // The largest id accepted, 2147483647, has ten digits, which leaves ample room for surrounding
  // blanks.
  char buf[64];
  const ssize_t n = ::read(file.get(), buf, sizeof buf);
  if (n <= 0) return false;
  // read adds no terminating zero, so the view is limited to the `n` bytes received.
  const std::string_view text = Trim(std::string_view(buf, static_cast<std::size_t>(n)));
  long long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // from_chars stops at the first character that is no digit, so "1234x" leaves `end` short of the
  // text's end and is refused. Ids below 1 must not reach kill, where 0 and negative values
  // address groups of processes.
  if (ec != std::errc() || end != text.data() + text.size() || pid < 1 || pid > INT32_MAX) return false;
  // Signal 0 delivers nothing; it only tells whether the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace varnod::modules::mechanic_watchdog

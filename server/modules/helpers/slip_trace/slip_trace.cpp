#include "server/modules/helpers/slip_trace/slip_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/format.h"

namespace varnod::modules::slip_trace {
namespace {

// The folder is the server's own; a link planted there must not make the server write
// to a file elsewhere.
int OpenForAppend(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0644);
}

}  // namespace

TraceFile::~TraceFile() { Close(); }

common::Status TraceFile::Open(const std::string& path) {
  const int fd = OpenForAppend(path, 0);
  if (fd < 0) return common::Fail(common::Errorf(common::kGenericError, "open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  size_ = size;
  return common::Ok();
}

void TraceFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TraceFile::rotate() {
  // rename replaces the previous file's entry itself, whatever it is, and never follows
  // a link there.
  (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  ::close(fd_);
  // O_TRUNC: when the rename failed the old content is given up rather than the bound.
  fd_ = OpenForAppend(path_, O_TRUNC);
  size_ = 0;
}

void TraceFile::WriteLine(const std::string& line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const std::string whole = line + "\n";
  if (size_ > 0 && size_ + whole.size() > maxBytes_) {
    rotate();
    if (fd_ < 0) return;
  }
  const ssize_t written = ::write(fd_, whole.data(), whole.size());
  if (written > 0) size_ += static_cast<std::uint64_t>(written);
}

}  // namespace varnod::modules::slip_trace

/*
 * Puts a job into a private folder so that its final name only ever shows a complete file, and
 * tells which tool prints tool 0. The folder is opened and checked first, and the later file steps
 * go through that descriptor, so swapping the path afterwards cannot redirect them. Failures come
 * back as results, not exceptions.
 */
#include "server/modules/services/module/procedures/calibration/common/template_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::services::calibration {
namespace {

common::Status FileError(const std::string& what, const std::string& path) {
  return common::Fail(common::kFileError, common::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

// Opens the private folder below `root`, making it when missing, and checks that it is
// the process's own folder and closed to everyone else.
common::Result<int> OpenPrivateDir(const std::string& root, const std::string& dir) {
  if (auto made = common::CreateDirectoriesDurably(root); !made) return common::Fail(made.error());
  // An existing entry of whatever kind passes here; the open and the checks below judge it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const auto st = FileError("create", dir);
    return common::Fail(st.error());
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const auto st = FileError("open", dir);
    return common::Fail(st.error());
  }
  struct stat info {};
  // Checks the opened folder itself, not its path. Mode 0755 leaves 0055 under the mask and is
  // refused; 0700 leaves 0.
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 0077) != 0) {
    ::close(fd);
    return common::Fail(common::kFileError,
                        common::Sprintf("the temporary folder %s is not the server's own (mode 0700)", dir));
  }
  // The caller now owns the descriptor and must close it.
  return fd;
}

}  // namespace

// ---- the template file ---------------------------------------------------------------------

common::Result<std::string> writeTemplateFile(const std::string& temp_root, const std::string& name,
                                              std::string_view job) {
  std::string root = temp_root.empty() ? "/tmp/" : temp_root;
  if (!root.ends_with('/')) root += '/';
  const std::string dir = root + kPrivateTempDir;
  const auto dirfd = OpenPrivateDir(root, dir);
  if (!dirfd) return common::Fail(dirfd.error());
  const int fd_dir = *dirfd;
  const std::string path = dir + "/" + name;
  // Closes the folder too, so a path that returns through it must not.
  auto fail = [&](const std::string& what, const std::string& file) -> common::Result<std::string> {
    const auto st = FileError(what, file);
    ::close(fd_dir);
    return common::Fail(st.error());
  };

  auto temp = common::CreateTemporary(fd_dir, "", name, 0600);
  if (!temp) {
    ::close(fd_dir);
    return common::Fail(temp.error());
  }
  const std::string shown = dir + "/" + temp->path;
  std::size_t done = 0;
  while (done < job.size()) {
    // A write may take only part: after 4 of 10 bytes, the next pass offers the remaining 6. An
    // empty job skips the loop.
    const ssize_t n = ::write(temp->fd, job.data() + done, job.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(temp->fd);
      ::unlinkat(fd_dir, temp->path.c_str(), 0);
      return fail("write", shown);
    }
    done += static_cast<std::size_t>(n);
  }
  // Mode and contents are settled before the rename, so the final name never shows a file still at
  // 0600.
  if (::fchmod(temp->fd, 0644) != 0 || ::fsync(temp->fd) != 0) {
    ::close(temp->fd);
    ::unlinkat(fd_dir, temp->path.c_str(), 0);
    return fail("sync", shown);
  }
  ::close(temp->fd);
  // The rename replaces an existing file or link at that name in one step, without following the
  // link.
  if (::renameat(fd_dir, temp->path.c_str(), fd_dir, name.c_str()) != 0) {
    ::unlinkat(fd_dir, temp->path.c_str(), 0);
    return fail("rename", path);
  }
  (void)common::SyncDirectoryAt(fd_dir);
  ::close(fd_dir);
  return path;
}

std::uint32_t printingToolID(services_base::Library* lib) {
  // A setting that cannot be read counts as not inverted.
  const auto inverted = lib->Lib()->Storage->GetToolhead0InvertedState();
  return inverted && *inverted && lib->Lib()->Printer.GetAllTools().size() > 1 ? 1 : 0;
}

}  // namespace varnod::modules::services::calibration

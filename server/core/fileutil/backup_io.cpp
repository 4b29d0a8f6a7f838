#include "server/core/fileutil/backup_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::fileutil {

namespace {

namespace fs = std::filesystem;

common::Error Errno(std::string_view op, const std::string& path, int err) {
  return common::Errorf(common::kFileError, "%s %s: %s", op, path, std::strerror(err));
}

std::string ParentOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

common::Status WriteFile(const std::string& path,
                         const std::function<common::Status(std::string& out)>& writer) {
  std::string content;
  RETURN_IF_ERROR(writer(content));
  return common::WriteFileAtomic(path, content, 0600);
}

common::Status ClearDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::Fail(Errno("stat", path, errno));
    if (auto made = common::CreateDirectoriesDurably(path, 0755); !made) return common::Fail(made.error());
    // mkdir honours the umask; the folder must be 0755.
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), ec);
    return common::Ok();
  }
  if (!S_ISDIR(st.st_mode)) {
    return common::Fail(common::Errorf(kResetError, "reset path is not a directory: %s", path));
  }

  std::string tmpl = (fs::path(ParentOf(path)) / ".reset-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return common::Fail(Errno("mkdtemp", tmpl, errno));
  const std::string tmp_dir(buf.data());
  bool keep_tmp = false;
  struct Cleanup {
    const std::string& dir;
    const bool& keep;
    ~Cleanup() {
      if (keep) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmp_dir, keep_tmp};

  const std::string empty = tmp_dir + "/empty";
  const std::string previous = tmp_dir + "/previous";
  const mode_t bits = st.st_mode & 07777;
  while (::mkdir(empty.c_str(), bits) != 0) {
    if (errno != EINTR) return common::Fail(Errno("mkdir", empty, errno));
  }
  // mkdir honours the umask; the new directory must carry the old one's bits exactly.
  if (::chmod(empty.c_str(), bits) != 0) return common::Fail(Errno("chmod", empty, errno));

  if (::rename(path.c_str(), previous.c_str()) != 0) {
    return common::Fail(Errno("rename", path, errno));
  }
  if (::rename(empty.c_str(), path.c_str()) != 0) {
    const common::Error swap_err = Errno("rename", empty, errno);
    if (::rename(previous.c_str(), path.c_str()) != 0) {
      const common::Error rollback_err = Errno("rename", previous, errno);
      keep_tmp = true;
      return common::Fail(common::Errorf(
          kResetError, "reset failed: %v, rollback failed: %v, previous data remains at %s",
          swap_err, rollback_err, previous));
    }
    return common::Fail(swap_err);
  }
  // The empty folder in the old one's place survives a power cut only with its parent
  // synced; else the old content could come back after a reset that was answered.
  if (auto synced = common::SyncDirectory(ParentOf(path)); !synced) return common::Fail(synced.error());

  std::error_code ec;
  fs::remove_all(previous, ec);
  if (ec) {
    return common::Fail(
        common::Errorf(common::kFileError, "remove %s: %s", previous, ec.message()));
  }
  return common::Ok();
}

}  // namespace varnod::fileutil

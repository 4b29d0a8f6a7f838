#include "server/modules/meridan_connect/handlers/task_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

bool Blank(const std::string& s) { return TrimBlanks(s).empty(); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// The hex digits of a task's GUID id (the 36-character form with dashes), or empty for
// a uid of another form.
std::string UidHex(const std::string& uid) {
  std::string hex;
  for (char c : uid) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += c;
  }
  return hex.size() == 32 ? hex : "";
}

std::string Extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string HexList(const std::vector<protocol::GUID>& guids) {
  std::string out;
  for (const protocol::GUID& g : guids) {
    for (std::uint8_t b : g) out += common::Sprintf("%02X ", static_cast<int>(b));
  }
  if (!out.empty()) out.pop_back();
  return out;
}

common::Error ErrnoError(const char* what, const std::string& path, int err) {
  return common::Errorf(common::kFileError, "%s %s: %s", what, path, std::strerror(err));
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  std::string joined = std::filesystem::path(dir + "/" + name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string dir = std::filesystem::path(path.substr(0, slash)).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

TaskFolders MakeTaskFolders(const env::StorageEnv& storage) {
  TaskFolders f;
  if (!Blank(storage.CompatStoragePath)) {
    f.compat_root = storage.CompatStoragePath;
  } else if (!Blank(storage.PersistantPath)) {
    f.compat_root = storage.PersistantPath;
  } else {
    f.compat_root = "/storage";
  }
  f.upload_dir = Blank(storage.PersistantPath) ? JoinPath(JoinPath(f.compat_root, "dravserver"), "merconn-upload")
                                               : JoinPath(storage.PersistantPath, "merconn-upload");
  f.legacy_dir = JoinPath(f.compat_root, "printlists");
  return f;
}

std::string TaskFileExtension(int task_type) {
  return std::string(protocol::Extension(static_cast<protocol::TaskFileType>(task_type)));
}

std::string GuidHex(const protocol::GUID& g) {
  std::string out;
  for (std::uint8_t b : g) out += common::Sprintf("%02x", static_cast<int>(b));
  return out;
}

std::string UploadedTaskPath(const TaskFolders& folders, const protocol::GUID& g, int task_type) {
  return JoinPath(folders.upload_dir, protocol::guidToID(g) + TaskFileExtension(task_type));
}

std::array<std::string, 4> PrintListUidTaskPaths(const TaskFolders& folders, const protocol::GUID& g,
                                                 int task_type) {
  const std::string ext = TaskFileExtension(task_type);
  const std::string id = protocol::guidToID(g) + ext;
  const std::string hex = GuidHex(g) + ext;
  return {JoinPath(folders.upload_dir, id), JoinPath(folders.upload_dir, hex), JoinPath(folders.legacy_dir, id),
          JoinPath(folders.legacy_dir, hex)};
}

bool IsPrintingJob(const std::string& path, const std::vector<std::string>& printing) {
  const std::string clean = std::filesystem::path(path).lexically_normal().string();
  struct stat a{};
  const bool exists = ::stat(path.c_str(), &a) == 0;
  for (const std::string& job : printing) {
    if (job.empty()) continue;
    if (std::filesystem::path(job).lexically_normal().string() == clean) return true;
    struct stat b{};
    if (exists && ::stat(job.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  }
  return false;
}

TaskPlacement MoveUploadedTaskToGuid(const TaskFolders& folders, const std::vector<protocol::GUID>& candidates,
                                     const protocol::GUID& g, int task_type, protocol::ModuleLog& log,
                                     const std::vector<std::string>& printing) {
  const std::string target = UploadedTaskPath(folders, g, task_type);
  const auto is_printing = [&](const std::string& path) { return IsPrintingJob(path, printing); };
  for (const protocol::GUID& c : candidates) {
    const std::array<std::string, 4> paths = PrintListUidTaskPaths(folders, c, task_type);
    // The upload under the hex digits is newer than whatever the GUID path holds: the
    // GUID path is where an earlier upload was moved.
    for (const std::string& p : {paths[1], paths[0], paths[2], paths[3]}) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) continue;
      if (p == target) return {target};
      if (p == paths[1] && is_printing(target)) {
        log.Printf("kept the job %q of the running print; the new upload %q stays until the print has ended",
                   target, p);
        return {target, true};
      }
      if (auto made = common::CreateDirectoriesDurably(DirOf(target), 0777); !made) {
        log.Printf("failed to create printlist task directory %q: %v", DirOf(target), made.error());
        return {p};
      }
      int rc = 0;
      if (DirOf(p) == folders.legacy_dir) {
        rc = ::symlink(p.c_str(), target.c_str());
      } else {
        rc = ::rename(p.c_str(), target.c_str());
      }
      if (rc != 0) {
        log.Printf("failed to rename uploaded task %q to %q: %v", p, target,
                     std::string(std::strerror(errno)));
        return {p};
      }
      log.Printf("moved uploaded task %q to GUID path %q", p, target);
      return {target};
    }
  }
  log.Printf("uploaded task file not found for candidates %s", HexList(candidates));
  return {target};
}

common::Status CleanDanglingTasks(const TaskFolders& folders, std::vector<printlist::PrintList> lists,
                                  const std::function<common::Status(const printlist::PrintList&)>& save,
                                  const std::string& running_path) {
  std::set<std::string> kept_paths;
  // A task's new upload waits under its GUID's hex digits while the task's own job
  // prints; it is the task's next job, not a stray file.
  std::set<std::string> waiting_stems;
  for (printlist::PrintList& list : lists) {
    std::vector<printlist::Task> kept;
    for (const printlist::Task& task : list.tasks) {
      struct stat st{};
      if (::stat(task.task_path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return common::Fail(ErrnoError("stat", task.task_path, errno));
      }
      if (!S_ISREG(st.st_mode)) continue;
      kept_paths.insert(std::filesystem::path(task.task_path).lexically_normal().string());
      if (const std::string hex = UidHex(task.uid); !hex.empty()) waiting_stems.insert(Lower(hex));
      kept.push_back(task);
    }
    if (kept.size() == list.tasks.size()) continue;
    list.tasks = std::move(kept);
    RETURN_IF_ERROR(save(list));
  }

  DIR* dir = ::opendir(folders.upload_dir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return common::Ok();
    return common::Fail(ErrnoError("read", folders.upload_dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  const std::string running = running_path.empty() ? "" : std::filesystem::path(running_path).lexically_normal().string();
  for (const std::string& name : names) {
    const std::string ext = Lower(Extension(name));
    if (ext != ".gcode" && ext != ".mrd" && ext != ".mrdq") continue;
    // An upload still being received lives under a temporary name that may end in a
    // job extension; removing it would fail that upload at its rename.
    if (common::IsTemporaryName(name)) continue;
    const std::string path = JoinPath(folders.upload_dir, name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (kept_paths.contains(path) || path == running) continue;
    if (waiting_stems.contains(Lower(name.substr(0, name.size() - ext.size())))) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(ErrnoError("remove", path, errno));
    }
  }
  return common::Ok();
}

}  // namespace varnod::modules::meridan_connect

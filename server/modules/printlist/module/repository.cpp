/*
 * Stores print lists and their tasks in one JSON index on disk. A change takes mu_, loads the
 * whole index with loadLocked, alters the decoded copy and hands it to saveLocked; a lookup stops
 * after the load. Loading is not passive: it may fill in task types and names, rename task files,
 * refresh the missing marks and write the index back. Checks that need no stored data run before
 * the lock is taken. RepairIndex goes a more lenient way through SoundLists, because loadLocked
 * fails as a whole when one entry does not decode.
 */
#include "server/modules/printlist/module/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/json.h"

namespace varnod::modules::printlist {

namespace fs = std::filesystem;

bool safeComponent(const std::string& s) {
  // The length 3 is needed: built from the literal alone, the string would end before the NUL, and
  // a NUL in `s` would pass. "a..b" passes, since ".." is refused only as the whole string.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Weaker than the rule for task uids: "a/b" is a valid list id. Code that turns a list id into a
// path must therefore test safeComponent first, as DeletePrintList does.
bool validListId(const std::string& id) { return !id.empty(); }

common::Status checkTaskUid(const Task& task) {
  if (!validTaskUid(task.uid)) return common::Fail(common::Errorf(kIdRefused, "invalid task uid %q", task.uid));
  return common::Ok();
}

common::Status checkIds(const PrintList& list) {
  if (!validListId(list.id)) return common::Fail(common::Errorf(kIdRefused, "invalid print list id %q", list.id));
  for (const Task& t : list.tasks) RETURN_IF_ERROR(checkTaskUid(t));
  return common::Ok();
}

namespace {

// A restore refuses a list in which two tasks share a uid, so no list is stored so.
common::Status uniqueUids(const PrintList& list) {
  // Lookups by uid stop at the first match, so a second task with the same uid could not be
  // reached. The set covers one list only; the same uid in two lists passes.
  std::set<std::string> uids;
  for (const Task& t : list.tasks) {
    if (!uids.insert(t.uid).second) return common::Fail(kPrintListError, "duplicate task uid inside print list");
  }
  return common::Ok();
}

// The extension of the last element, dot included; "" without one.
std::string Extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/part" gives "", while "/a.b/part.gcode"
  // gives ".gcode".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Whether the path exists (links followed); an error other than "does not exist".
common::Result<bool> Exists(const std::string& path, bool regular_only) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that an earlier element of the path is no folder, so nothing can exist there.
    // Other errors, such as EACCES, leave the question open and are returned, so that a file that
    // cannot be examined is not taken for a missing one.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return common::Fail(common::Errorf(kPrintListError, "stat %s: %s", path, std::string(std::strerror(errno))));
  }
  // With `regular_only`, a folder or device at the path counts as absent.
  return !regular_only || S_ISREG(st.st_mode);
}

common::Error NotFoundList() { return common::Error(kPrintListError, "print list not found"); }
common::Error NotFoundTask() { return common::Error(kPrintListError, "task not found"); }

}  // namespace

PrintListRepository::PrintListRepository(std::string index_path, std::string tasks_dir,
                                         pathutil::DravserverPathUtil roots)
    : path_(std::move(index_path)), tasksDir_(std::move(tasks_dir)), roots_(std::move(roots)) {}

// Both sides of each comparison go through the same canonical form, so different spellings of one
// folder match. A path that cannot be resolved is only normalised as text. With the index at
// /data/printlist.json, /data/printlist-tasks-1 is accepted but /data/x/printlist-tasks-1 is not,
// since a restore folder must be a direct child of the index's folder.
bool PrintListRepository::InPrintListFolder(const std::string& dir) const {
  auto canonical = [](const std::string& p) {
    auto c = pathutil::CanonicalPath(p, true);
    return c ? *c : fs::path(p).lexically_normal().string();
  };
  const std::string d = canonical(dir);
  if (d == canonical(tasksDir_)) return true;
  const fs::path parent = fs::path(d).parent_path();
  return parent == fs::path(canonical(fs::path(path_).parent_path().string())) &&
         fs::path(d).filename().string().starts_with(kRestorePrefix);
}

common::Status PrintListRepository::CheckTaskPath(const Task& task) const {
  RETURN_IF_ERROR(pathutil::CheckPathText(task.task_path));
  // Judged by the parent of the canonical path, not of the text given, so the place the path
  // resolves to decides. A path that does not resolve counts as outside the folders.
  const bool in_folder = [&] {
    auto c = pathutil::CanonicalPath(task.task_path, true);
    return c && InPrintListFolder(fs::path(*c).parent_path().string());
  }();
  // The path must be absolute and lie either under the job roots or directly in a print-list
  // folder; one of the two is enough. The empty test comes first because front() on an empty
  // string is undefined.
  if (task.task_path.empty() || task.task_path.front() != '/' || (!roots_.IsAllowedPath(task.task_path) && !in_folder)) {
    return common::Fail(common::Errorf(kPathRefused, "task path is not allowed: %q", task.task_path));
  }
  return common::Ok();
}

// Completes loaded tasks and gives their files uid-based names; returns whether the index must be
// saved. The renames happen at once, before that save, so the steps below must also cope with a
// file that was renamed while the index still holds its old path.
common::Result<bool> PrintListRepository::migrateTasksToGUIDPaths(std::vector<PrintList>& lists) const {
  bool changed = false;
  for (PrintList& list : lists) {
    for (Task& task : list.tasks) {
      const std::string ext = Extension(task.task_path);
      // Type 0 with a .gcode file is left alone; with another extension the type is derived from
      // the path. Lower makes "PART.GCODE" count as .gcode too.
      if (task.taskType == 0 && Lower(ext) != ".gcode") {
        task.taskType = TaskTypeFromPath(task.task_path);
        changed = true;
      }
      // The name must be filled in before the rename below, or it would be taken from the uid
      // instead of the file's own name.
      if (task.name.empty() && !task.task_path.empty()) {
        task.name = fs::path(task.task_path).filename().string();
        changed = true;
      }
      // The uid is checked again because this one comes from the index, not through AddTask or
      // CreatePrintList, and is about to become part of a path.
      if (task.task_path.empty() || ext.empty() || !safeComponent(task.uid)) continue;
      const std::string dir = fs::path(task.task_path).parent_path().string();
      // Files elsewhere (a drive, the user's folders) are never renamed.
      if (!InPrintListFolder(dir)) continue;
      // The extension keeps its case: uid "7f" turns /storage/printlists/part.GCODE into
      // /storage/printlists/7f.GCODE.
      const std::string target = (fs::path(dir) / (task.uid + ext)).string();
      if (target == task.task_path) continue;
      // A target that is already there is adopted without a rename. This picks up the file when an
      // earlier load renamed it but ended before the index was saved; it also keeps rename from
      // replacing an existing file.
      if (TRY(Exists(target, false))) {
        task.task_path = target;
        changed = true;
        continue;
      }
      // With neither the old nor the new file present, the path stays as it is, and
      // markMissingTasks sets the mark.
      if (!TRY(Exists(task.task_path, false))) continue;
      if (std::rename(task.task_path.c_str(), target.c_str()) != 0) {
        return common::Fail(common::Errorf(kPrintListError, "rename %s %s: %s", task.task_path, target,
                                           std::string(std::strerror(errno))));
      }
      task.task_path = target;
      changed = true;
    }
  }
  return changed;
}

common::Result<bool> PrintListRepository::markMissingTasks(std::vector<PrintList>& lists) const {
  bool changed = false;
  for (PrintList& list : lists) {
    for (Task& task : list.tasks) {
      // Compared with the stored mark so that `changed`, and with it a write of the index, comes
      // only from a real change. The mark also clears by itself once the file is back. It runs
      // after the migration, so it tests the new paths.
      const bool missing = !TRY(Exists(task.task_path, true));
      if (missing != task.missing) {
        task.missing = missing;
        changed = true;
      }
    }
  }
  return changed;
}

// The caller must hold mu_, since this may rename files and write the index. A missing or empty
// index is an empty set of lists, not an error.
common::Result<std::vector<PrintList>> PrintListRepository::loadLocked() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // The open can fail for other reasons than a missing file. Taking those for "no lists" would
    // let the next save replace an index that is still there.
    if (!TRY(Exists(path_, false))) return std::vector<PrintList>{};
    return common::Fail(common::Errorf(kPrintListError, "open %s: %s", path_, std::string(std::strerror(errno))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.empty()) return std::vector<PrintList>{};
  std::vector<PrintList> lists;
  try {
    const common::Json j = common::Json::parse(text);
    if (!j.is_array()) return common::Fail(kPrintListError, "the print-list index is not a JSON array");
    j.get_to(lists);
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kPrintListError, "decoding %s: %s", path_, std::string(e.what())));
  }
  const bool migrated = TRY(migrateTasksToGUIDPaths(lists));
  const bool marked = TRY(markMissingTasks(lists));
  // If this save fails, the load fails too, although files may have been renamed; the next load
  // finds them under their new names.
  if (migrated || marked) RETURN_IF_ERROR(saveLocked(lists));
  return lists;
}

namespace {

// The lists of a decoded index that can be read back as the API stores them: an entry
// that is no object or whose id the API refuses is left out, and so is a task that does
// not decode, has no safe uid or repeats one of its list.
std::vector<PrintList> SoundLists(const common::Json& index, std::vector<std::string>& lost) {
  // Every part left out must be named in `lost`: RepairIndex takes an empty `lost` as proof that
  // the index is sound and then writes nothing.
  std::vector<PrintList> lists;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < index.size(); ++i) {
    const common::Json& entry = index[i];
    PrintList list;
    try {
      if (!entry.is_object()) throw std::runtime_error("no object");
      // Name and id are read one by one instead of decoding the whole list, so that one bad task
      // does not cost its list. A missing or null field keeps its default; a null id thus fails
      // the id check below.
      if (auto it = entry.find("name"); it != entry.end() && !it->is_null()) it->get_to(list.name);
      if (auto it = entry.find("id"); it != entry.end() && !it->is_null()) it->get_to(list.id);
    } catch (const std::exception&) {
      lost.push_back(common::Sprintf("print list #%d", static_cast<int>(i + 1)));
      continue;
    }
    // Of two lists with the same id the first is kept. Positions are reported from 1, so the entry
    // at i = 0 is "print list #1".
    if (!validListId(list.id) || !ids.insert(list.id).second) {
      lost.push_back(list.name.empty() ? common::Sprintf("print list #%d", static_cast<int>(i + 1))
                                       : common::Sprintf("print list %q", list.name));
      continue;
    }
    const auto tasks = entry.find("tasks");
    const bool listed = tasks != entry.end() && tasks->is_array();
    // Missing or null tasks mean an empty list and no loss. Another value that is no array, such
    // as a string, is reported, but the list itself stays, without tasks.
    if (tasks != entry.end() && !tasks->is_null() && !listed) {
      lost.push_back(common::Sprintf("the tasks of print list %q", list.name.empty() ? list.id : list.name));
    }
    std::set<std::string> uids;
    for (std::size_t t = 0; listed && t < tasks->size(); ++t) {
      Task task;
      bool sound = (*tasks)[t].is_object();
      if (sound) {
        try {
          (*tasks)[t].get_to(task);
        } catch (const std::exception&) {
          sound = false;
        }
      }
      // The order matters: the uid enters the set only after the task has decoded and its uid has
      // passed, so a refused task cannot push out a later sound one.
      if (!sound || !checkTaskUid(task) || !uids.insert(task.uid).second) {
        lost.push_back(common::Sprintf("task #%d of print list %q", static_cast<int>(t + 1),
                                       list.name.empty() ? list.id : list.name));
        continue;
      }
      list.tasks.push_back(std::move(task));
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

}  // namespace

common::Result<std::optional<IndexRepair>> PrintListRepository::RepairIndex() {
  std::lock_guard lock(mu_);
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the index counts as "not a regular
  // file" and is set aside itself.
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<IndexRepair>();
    return common::Fail(common::Errorf(kPrintListError, "stat %s: %s", path_, std::string(std::strerror(errno))));
  }
  IndexRepair repair;
  std::vector<PrintList> lists;
  if (!S_ISREG(st.st_mode)) {
    repair.error = "not a regular file";
  } else {
    auto text = common::ReadFileText(path_);
    if (!text) return common::Fail(text.error());
    // An empty index is the one an earlier version left before its first list.
    if (text->empty()) return std::optional<IndexRepair>();
    auto index = common::JsonParse(*text);
    if (!index) {
      repair.error = index.error().Message();
    } else if (!index->is_array()) {
      repair.error = "the print-list index is not a JSON array";
    } else {
      lists = SoundLists(*index, repair.lost);
      if (repair.lost.empty()) return std::optional<IndexRepair>();
    }
  }
  // The damaged index is set aside before anything is written, so its content is kept whatever
  // happens next. With no sound list left, no new index is written, and loadLocked reads the
  // missing file as empty.
  repair.kept_as = TRY(common::SetAsideDamaged(path_));
  repair.kept_lists = lists.size();
  if (!lists.empty()) {
    if (auto st = saveLocked(lists); !st) {
      // The index stays as it was: the next start tries again.
      if (::rename(repair.kept_as.c_str(), path_.c_str()) != 0) {
        return common::Fail(common::Errorf(kPrintListError, "write back the sound print lists: %v; and put %s back: %s",
                                           st.error(), repair.kept_as, std::string(std::strerror(errno))));
      }
      return common::Fail(common::Errorf(kPrintListError, "write back the sound print lists: %w", st.error()));
    }
  }
  return std::optional<IndexRepair>(std::move(repair));
}

// The caller must hold mu_ from the load to this save; otherwise a change made in between would be
// overwritten, since the whole index is replaced.
common::Status PrintListRepository::saveLocked(const std::vector<PrintList>& lists) {
  const common::Json j = lists;
  return common::WriteFileAtomic(path_, j.dump(2));
}

common::Result<std::vector<PrintList>> PrintListRepository::GetAllPrintLists() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

common::Result<PrintList> PrintListRepository::GetPrintList(const std::string& id) {
  std::lock_guard lock(mu_);
  for (PrintList& l : TRY(loadLocked())) {
    if (l.id == id) return l;
  }
  return common::Fail(NotFoundList());
}

common::Status PrintListRepository::CreatePrintList(const PrintList& list) {
  RETURN_IF_ERROR(checkIds(list));
  RETURN_IF_ERROR(uniqueUids(list));
  for (const Task& t : list.tasks) RETURN_IF_ERROR(CheckTaskPath(t));
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  // Uniqueness of the id can only be judged under the lock, against the lists just loaded.
  for (const PrintList& l : lists) {
    if (l.id == list.id) return common::Fail(kPrintListError, "print list with this id already exists");
  }
  lists.push_back(list);
  return saveLocked(lists);
}

// Takes over name and tasks as a whole: a task absent from `list` leaves the index. An unknown id
// is an error and creates nothing.
common::Status PrintListRepository::UpdatePrintList(const PrintList& list) {
  RETURN_IF_ERROR(uniqueUids(list));
  for (const Task& t : list.tasks) RETURN_IF_ERROR(checkTaskUid(t));
  for (const Task& t : list.tasks) RETURN_IF_ERROR(CheckTaskPath(t));
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  for (PrintList& l : lists) {
    if (l.id != list.id) continue;
    l.name = list.name;
    l.tasks = list.tasks;
    return saveLocked(lists);
  }
  return common::Fail(NotFoundList());
}

common::Status PrintListRepository::DeletePrintList(const std::string& id) {
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  auto it = std::find_if(lists.begin(), lists.end(), [&](const PrintList& l) { return l.id == id; });
  if (it == lists.end()) return common::Fail(NotFoundList());
  // A list id may hold a slash or be "..", which would lead out of the upload folder; for such ids
  // no entry is removed.
  if (safeComponent(id)) {
    std::error_code ignored;
    fs::path entry = fs::path(tasksDir_) / id;
    // symlink_status keeps a link to a folder from counting as a folder, so the link itself is
    // removed, not its target. A folder with content stays, and errors are ignored, so this
    // cleanup cannot stop the deletion of the list.
    if (!fs::is_directory(fs::symlink_status(entry, ignored)) || fs::is_empty(entry, ignored)) fs::remove(entry, ignored);
  }
  lists.erase(it);
  return saveLocked(lists);
}

common::Status PrintListRepository::AddTask(const std::string& list_id, const Task& task) {
  RETURN_IF_ERROR(checkTaskUid(task));
  RETURN_IF_ERROR(CheckTaskPath(task));
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  for (PrintList& l : lists) {
    if (l.id != list_id) continue;
    for (const Task& t : l.tasks) {
      if (t.uid == task.uid) return common::Fail(kPrintListError, "task with this uid already exists");
    }
    l.tasks.push_back(task);
    return saveLocked(lists);
  }
  return common::Fail(NotFoundList());
}

common::Result<Task> PrintListRepository::GetTask(const std::string& list_id, const std::string& uid) {
  std::lock_guard lock(mu_);
  for (PrintList& l : TRY(loadLocked())) {
    if (l.id != list_id) continue;
    for (Task& t : l.tasks) {
      if (t.uid == uid) return t;
    }
    return common::Fail(NotFoundTask());
  }
  return common::Fail(NotFoundList());
}

common::Status PrintListRepository::UpdateTask(const std::string& list_id, const Task& task) {
  RETURN_IF_ERROR(checkTaskUid(task));
  RETURN_IF_ERROR(CheckTaskPath(task));
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  for (PrintList& l : lists) {
    if (l.id != list_id) continue;
    for (Task& t : l.tasks) {
      if (t.uid != task.uid) continue;
      // The stored task is replaced whole, its printed count included, so a caller must pass every
      // field and not only the changed ones.
      t = task;
      return saveLocked(lists);
    }
    return common::Fail(NotFoundTask());
  }
  return common::Fail(NotFoundList());
}

// Removes the entry from the index only; the task's file is not touched here.
common::Status PrintListRepository::DeleteTask(const std::string& list_id, const std::string& uid) {
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  for (PrintList& l : lists) {
    if (l.id != list_id) continue;
    auto it = std::find_if(l.tasks.begin(), l.tasks.end(), [&](const Task& t) { return t.uid == uid; });
    if (it == l.tasks.end()) return common::Fail(NotFoundTask());
    l.tasks.erase(it);
    return saveLocked(lists);
  }
  return common::Fail(NotFoundList());
}

common::Status PrintListRepository::IncrementCompletedTaskCounter(const std::string& list_id, const std::string& uid) {
  std::lock_guard lock(mu_);
  std::vector<PrintList> lists = TRY(loadLocked());
  for (PrintList& l : lists) {
    if (l.id != list_id) continue;
    for (Task& t : l.tasks) {
      if (t.uid != uid) continue;
      // The count stops at the ordered quantity, and a call beyond it succeeds without a write:
      // with print_qty 3, a third call from 0 stores 3 and a fourth changes nothing.
      if (t.printed_qty >= t.print_qty) return common::Ok();
      ++t.printed_qty;
      return saveLocked(lists);
    }
    return common::Fail(NotFoundTask());
  }
  return common::Fail(NotFoundList());
}

}  // namespace varnod::modules::printlist

// The print lists of the printer: one index file, "printlist.json" in the persistent
// path, read at the start of every operation and written back whole (atomically) after
// every change. Nothing is held in memory between operations; one lock serialises them.
//
// Task files are where their creators put them. A load renames a task's file to its uid
// and extension only inside the print-list folders (the upload folder and restore
// folders "printlist-tasks-*" beside the index), never elsewhere. A task whose file is
// not there (a drive not mounted yet) is kept and marked `missing`; it goes only when
// the user deletes it. Task paths given by callers must lie under the job roots, as the
// line streamer judges them (resolved, links followed).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/pathutil/path_util.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::printlist {

inline constexpr common::ErrorKind kPrintListError{"printlist"};
inline constexpr common::ErrorKind kPathRefused{"printlist path refused"};
inline constexpr char kIndexName[] = "printlist.json";
inline constexpr char kRestorePrefix[] = "printlist-tasks-";
inline constexpr char kDefaultTasksDir[] = "/storage/printlists";

inline constexpr common::ErrorKind kIdRefused{"printlist id refused"};

// Not empty, not "." or "..", and without "/", "\" or NUL.
bool safeComponent(const std::string& s);

// The one rule for the ids that the API takes, the backup writes and the restore reads
// back, so that whatever is stored can be backed up and restored: a list id is not
// empty, a task uid is a safe component (it names the task's file).
bool validListId(const std::string& id);
inline bool validTaskUid(const std::string& uid) { return safeComponent(uid); }
// kIdRefused for the first id of `list` (its own, its tasks' uids) that breaks the rule.
common::Status checkIds(const PrintList& list);
common::Status checkTaskUid(const Task& task);

// What the start's check of a damaged index did: the index as it was is kept under
// `kept_as`, and what of it was left out is named in `lost` (the lists and tasks that no
// longer decode, or whose ids the API would refuse); the lists that decode were written
// back (`kept_lists` of them). An index that does not decode at all (`error`) loses
// every list.
struct IndexRepair {
  std::string kept_as;
  std::string error;
  std::vector<std::string> lost;
  std::size_t kept_lists = 0;
};

class PrintListRepository {
 public:
  // `tasks_dir`: the upload folder; `roots`: where task paths may lie.
  PrintListRepository(std::string index_path, std::string tasks_dir, pathutil::DravserverPathUtil roots);

  common::Result<std::vector<PrintList>> GetAllPrintLists();
  common::Result<PrintList> GetPrintList(const std::string& id);
  common::Status CreatePrintList(const PrintList& list);
  common::Status UpdatePrintList(const PrintList& list);
  common::Status DeletePrintList(const std::string& id);
  common::Status AddTask(const std::string& list_id, const Task& task);
  common::Result<Task> GetTask(const std::string& list_id, const std::string& uid);
  common::Status UpdateTask(const std::string& list_id, const Task& task);
  common::Status DeleteTask(const std::string& list_id, const std::string& uid);
  common::Status IncrementCompletedTaskCounter(const std::string& list_id, const std::string& uid);

  // Run once at the start, before any operation: a damaged index would fail every
  // operation (creating a list included) at every start, so it costs its damaged part
  // instead. Nothing when the index is missing or sound; an error only when the damaged
  // index cannot be set aside or the rest written back (it then stays as it was).
  common::Result<std::optional<IndexRepair>> RepairIndex();

  const std::string& Path() const { return path_; }
  const std::string& TasksDir() const { return tasksDir_; }
  // Held by every operation; the backup operations take it too.
  std::mutex& Lock() { return mu_; }
  common::Result<std::vector<PrintList>> loadLocked();
  common::Status saveLocked(const std::vector<PrintList>& lists);

 private:
  common::Status CheckTaskPath(const Task& task) const;
  // Whether `dir` is one of the print-list folders, where a load may rename files.
  bool InPrintListFolder(const std::string& dir) const;
  common::Result<bool> migrateTasksToGUIDPaths(std::vector<PrintList>& lists) const;
  common::Result<bool> markMissingTasks(std::vector<PrintList>& lists) const;

  std::string path_;
  std::string tasksDir_;
  pathutil::DravserverPathUtil roots_;
  std::mutex mu_;
};

}  // namespace varnod::modules::printlist

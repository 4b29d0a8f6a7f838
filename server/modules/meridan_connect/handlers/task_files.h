// Where the slicer link keeps job files: the upload folder that TFTP uploads land in,
// the legacy print-list folder of older releases, and the GUID path at which a task's
// job file is kept once its task exists.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/modules/meridan_connect/protocol/log.h"
#include "server/modules/meridan_connect/protocol/protocol.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::meridan_connect {

namespace printlist = ::varnod::modules::printlist;

struct TaskFolders {
  std::string compat_root;  // the compatibility storage root
  std::string upload_dir;   // where uploads are published
  std::string legacy_dir;   // the legacy print-list folder
};

// compat root: CompatStoragePath unless blank, else PersistantPath unless blank, else
// "/storage" (used untrimmed). Upload folder: PersistantPath/"merconn-upload", or
// compat root/"dravserver"/"merconn-upload" when the persistent path is blank. Legacy
// folder: compat root/"printlists".
TaskFolders MakeTaskFolders(const env::StorageEnv& storage);

// `dir` joined with `name`, lexically cleaned.
std::string JoinPath(const std::string& dir, const std::string& name);
// The lexically cleaned directory part of `path` (up to its last "/").
std::string DirOf(const std::string& path);

// 0 ".gcode", 1 ".mrd", every other value ".mrdq".
std::string TaskFileExtension(int task_type);
// The 32 hex digits of a GUID without dashes.
std::string GuidHex(const protocol::GUID& g);

// upload folder / guidToID(g) + extension.
std::string UploadedTaskPath(const TaskFolders& folders, const protocol::GUID& g, int task_type);
// In search order: upload folder / id, upload folder / hex, legacy folder / id, legacy
// folder / hex, each with the extension.
std::array<std::string, 4> PrintListUidTaskPaths(const TaskFolders& folders, const protocol::GUID& g,
                                                 int task_type);

// Where a task's job file was put.
struct TaskPlacement {
  std::string path;  // what the task is to store
  // A fresh upload for the task was left where it is, since the job at the task's GUID
  // path is being printed (or waits to be resumed after a power cut).
  bool keptPrintingJob = false;
};

// Whether `path` is one of the `printing` jobs: the same cleaned path, or the same file
// (a job may be printed through a link).
bool IsPrintingJob(const std::string& path, const std::vector<std::string>& printing);

// Puts the job file of a task at its GUID path and gives the path the task is to store.
// A fresh upload (the upload folder's file under the GUID's hex digits) comes first,
// replacing the job already at the GUID path, so that a task sent again with a new job
// prints that job; but never a job that `printing` names (a path or a link to the same
// file): then the upload stays and the GUID path is given. Otherwise the first
// candidate path that exists is renamed there, or, when it lies in the legacy folder,
// linked there and left in place. A file that cannot be placed keeps its place and its
// path is given; when no candidate exists the GUID path is given.
TaskPlacement MoveUploadedTaskToGuid(const TaskFolders& folders, const std::vector<protocol::GUID>& candidates,
                                     const protocol::GUID& g, int task_type, protocol::ModuleLog& log,
                                     const std::vector<std::string>& printing = {});

// Drops from `lists` the tasks whose job file is gone (saving each list that lost one
// through `save`), then removes from the upload folder every job file (".gcode", ".mrd",
// ".mrdq", any letter case) that no task and not the running playback (`running_path`)
// uses. Called with the upload lock held. Sub-folders, other files and the temporaries
// of uploads still being received are left alone.
common::Status CleanDanglingTasks(const TaskFolders& folders, std::vector<printlist::PrintList> lists,
                                  const std::function<common::Status(const printlist::PrintList&)>& save,
                                  const std::string& running_path);

}  // namespace varnod::modules::meridan_connect

// The records of the print-list module ("printlist") that the touchscreen reads: a print
// list and its tasks.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::printlist {

inline constexpr char kModuleName[] = "printlist";

// One job of a print list. taskType: 0 a ".gcode" job, 1 ".mrd", 2 ".mrdq" and any
// other extension. `missing`: the job file was not there at the last load (a drive not
// mounted yet); the task stays until the user deletes it.
struct Task {
  std::string uid;
  std::string name;
  std::string task_path;
  int taskType = 0;
  int print_qty = 0;
  int printed_qty = 0;
  bool missing = false;
  bool operator==(const Task&) const = default;
  JSON_RECORD(Task, uid, name, task_path, taskType, print_qty, printed_qty, missing)
};

// 0 for ".gcode", 1 for ".mrd", 2 for anything else (the extension of the last path
// element, any letter case).
inline int TaskTypeFromPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".mrd") return 1;
  if (ext == ".gcode") return 0;
  return 2;
}

struct PrintList {
  std::string name;
  std::string id;
  std::vector<Task> tasks;
  bool operator==(const PrintList&) const = default;
  JSON_RECORD(PrintList, name, id, tasks)
};

// The body of POST "/get_printlist".
struct GetPrintList {
  std::string id;
  JSON_RECORD(GetPrintList, id)
};

struct DeletePrintListRequest {
  std::string id;
  JSON_RECORD(DeletePrintListRequest, id)
};
struct TaskRequest {  // the add and update bodies
  std::string print_list_id;
  Task task;
  JSON_RECORD(TaskRequest, print_list_id, task)
};
struct TaskRef {  // the get, delete and increment bodies
  std::string print_list_id;
  std::string task_uid;
  JSON_RECORD(TaskRef, print_list_id, task_uid)
};

}  // namespace varnod::modules::printlist

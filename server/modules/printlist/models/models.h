// The records of the print-list module ("printlist") that the touchscreen reads: a print
// list and its tasks.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace varnod::modules::printlist {

inline constexpr char kModuleName[] = "printlist";

// One job of a print list. taskType: 0 a ".gcode" job, 1 ".mrd", 2 and 3 ".mrdq".
struct Task {
  std::string uid;
  std::string name;
  std::string task_path;
  int taskType = 0;
  int print_qty = 0;
  int printed_qty = 0;
  bool operator==(const Task&) const = default;
  JSON_RECORD(Task, uid, name, task_path, taskType, print_qty, printed_qty)
};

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

}  // namespace varnod::modules::printlist

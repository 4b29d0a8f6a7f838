// Runs the real programs for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

struct ProcessResult {
  int exit_code = -1;   // the exit status, or 128 + signal number
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the executable's path) with standard input closed, collects
// both output streams and kills the process when it outlives `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A number field of the kernel's status of process `pid` ("VmRSS", "RssAnon" and
// "RssFile" in kB, "Threads"); nothing when the process is gone or has no such field.
std::optional<long> StatusField(pid_t pid, std::string_view field);

}  // namespace e2e

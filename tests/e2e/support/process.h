// Runs the real programs for end-to-end tests.
#pragma once

#include <chrono>
#include <string>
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

}  // namespace e2e

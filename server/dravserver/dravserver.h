// The printer server's start-up.
#pragma once

#include <string>
#include <vector>

namespace varnod::dravserver {

// Runs the server (or, with the option panic-handler, only the crash handler) with the
// process's arguments, the program name first. Returns the process exit status; in
// server mode it never returns (the command-line test mode ends the process with status
// 0 once the start-up is done).
int Run(const std::vector<std::string>& args);

}  // namespace varnod::dravserver

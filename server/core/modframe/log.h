// The server's log: plain lines "<source file>:<line>: <text>" on standard error, which
// the start-up points at the log file. One write per line, so lines of different tasks
// never interleave, and pointing the log elsewhere (dup2) is safe while others write.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/format.h"

namespace varnod::modframe {

void LogLine(std::string_view text, std::source_location where = std::source_location::current());
// Logs the line and ends the process with exit code 1.
[[noreturn]] void FatalLine(std::string_view text, std::source_location where = std::source_location::current());
// Makes `fd` the log (and standard error) of the process.
void SetLogFd(int fd);

}  // namespace varnod::modframe

// A line from a Sprintf format; a trailing line end is not doubled.
#define SERVER_LOGF(...) ::varnod::modframe::LogLine(::common::Sprintf(__VA_ARGS__))

// The store's log lines: "<source file>:<line>: <text>" on the server's log (stderr,
// which the server start-up points at its log file). Internal to the package.
#pragma once

#include <source_location>
#include <string_view>

namespace varnod::storage::detail {

void LogLine(std::string_view text, std::source_location where = std::source_location::current());

}  // namespace varnod::storage::detail

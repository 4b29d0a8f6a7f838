// The touchscreen program's log lines: "<short source file>:<line>: <text>", through the
// toolkit's GUI log, whose sink the entry points at "drav-gui.log" with the date and the
// time in front.
#pragma once

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"

#include "common/format.h"

namespace varnod::gui::log {

void Line(std::string_view text, std::source_location where = std::source_location::current());

// "<file>:<line>: " of a place, the file without its directories.
std::string Prefix(std::source_location where);

// Where "drav-gui.log" lives: $TMPDIR when it is set and not empty, else /tmp.
std::string LogDirectory();
std::string LogFilePath();

// Opens the log file for appending (created with mode 0644 when missing) and points the
// GUI log at it, each line led by the local date and time ("2006/01/02 15:04:05 ").
// The file stays open for the life of the process; its descriptor is returned.
common::Result<int> UseLogFile(const std::string& path);

// "<year>/<month>/<day> <hh>:<mm>:<ss> " of a local time.
std::string DatePrefix(std::time_t when);

}  // namespace varnod::gui::log

// A line from a Sprintf format.
#define GUI_LOGF(...) ::varnod::gui::log::Line(::common::Sprintf(__VA_ARGS__))

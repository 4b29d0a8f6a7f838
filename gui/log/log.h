// The touchscreen program's log lines: "<short source file>:<line>: <text>", through the
// toolkit's GUI log, whose sink the entry points at "drav-gui.log" with the date and the
// time in front.
#pragma once

#include <source_location>
#include <string_view>

#include "common/format.h"

namespace varnod::gui::log {

void Line(std::string_view text, std::source_location where = std::source_location::current());

// "<file>:<line>: " of a place, the file without its directories.
std::string Prefix(std::source_location where);

}  // namespace varnod::gui::log

// A line from a Sprintf format.
#define GUI_LOGF(...) ::varnod::gui::log::Line(::common::Sprintf(__VA_ARGS__))

// The touchscreen program's entry.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace varnod::gui {

// Runs the touchscreen interface with the process's arguments, the program name first.
common::Status Run(const std::vector<std::string>& args);

}  // namespace varnod::gui

// Where a tool's nozzle cleaner is: the hardware model's position of the cleaner that
// serves the tool plus the user's stored offset of that cleaner.
#pragma once

#include <optional>

#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::gcode_handling {

// The cleaner's absolute XY for global tool `tool`, or nothing when no cleaner serves
// it. The stored offset is looked up by the cleaner's index in the printer's list; a
// null store adds no offset.
std::optional<geometry::Point2D> GetCleanerAbsPositionForTool(const storage::Storage* storage,
                                                              const hwdata::Printer& printer, int tool);

}  // namespace varnod::modules::gcode_handling

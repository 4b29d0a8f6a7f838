// The plain library's nozzle-cleaner, tool-change and homing routines as the dialect
// uses them: parking at a tool's cleaner, the purge through it, the change to a tool
// without look-ahead and the homing of a heat-up wait.
//
// The dialect reaches them only through these functions, so that its actions name what
// they need once.
#pragma once

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::gcode_handling::mrdq::plain {

// Pushes `length` mm of filament through the current tool's nozzle at its cleaner, at
// `feedrate` mm/min, and wipes it; the job's E coordinate is left as it was.
GCodeAction PushThroughCleaner(gcode_handling::ActionsLib& lib, double length, double feedrate);
// Parks the head beside the tool's cleaner.
GCodeAction GoToToolCleanerStandby(gcode_handling::ActionsLib& lib, int tool);
// The same for the tool that is current when the action plays.
GCodeAction GoToCurrentToolCleanerStandby(gcode_handling::ActionsLib& lib);
// Changes to the tool, with no look-ahead to the next extruding move.
GCodeAction ToolChange(gcode_handling::ActionsLib& lib, int tool);
// The homing of a job line "G28 ..." as the plain dialect plays it.
ActionsSet GenericHoming(gcode_handling::ActionsLib& lib, std::string_view line);

}  // namespace varnod::modules::gcode_handling::mrdq::plain

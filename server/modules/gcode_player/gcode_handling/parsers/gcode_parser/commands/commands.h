// The plain dialect's command table: which commands of an ordinary G-code job the
// server interprets itself, and their handlers.
//
// Temperatures go through the server's heater logic (sensor-type limits, the bed heat
// manager, waits with a progress text) instead of straight to the motion host, and so
// do the heater and pin words a job could otherwise use to get round it. Machine
// control a job must not issue (emergency stop, restarts, saving the configuration,
// cancelling itself) is swallowed. A word without a row goes to the motion host as the
// job wrote it.
//
// A handler runs when its line is parsed and returns the line's actions. One that
// rejects its parameters logs why and returns none; the parse never fails and the
// print goes on with the next line.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::gcode_handling {

using GCodeActionsProducer = std::function<ActionsSet(const GCode&, ActionsLib*)>;
using CommandTable = std::unordered_map<std::string, GCodeActionsProducer>;

// The table for a printer; a later row with the same word replaces an earlier one.
CommandTable CreateGCodeParserTable(const hwdata::Printer& printer);

namespace commands {

ActionsSet G0(const GCode& g, ActionsLib* lib);
ActionsSet G1(const GCode& g, ActionsLib* lib);
ActionsSet G4(const GCode& g, ActionsLib* lib);
ActionsSet G90(const GCode& g, ActionsLib* lib);
ActionsSet G91(const GCode& g, ActionsLib* lib);
ActionsSet G92(const GCode& g, ActionsLib* lib);
ActionsSet M82(const GCode& g, ActionsLib* lib);
ActionsSet M83(const GCode& g, ActionsLib* lib);
ActionsSet M104(const GCode& g, ActionsLib* lib);
ActionsSet M109(const GCode& g, ActionsLib* lib);
ActionsSet M140(const GCode& g, ActionsLib* lib);
ActionsSet M190(const GCode& g, ActionsLib* lib);
ActionsSet M141(const GCode& g, ActionsLib* lib);
ActionsSet M191(const GCode& g, ActionsLib* lib);
ActionsSet M220(const GCode& g, ActionsLib* lib);
ActionsSet M400(const GCode& g, ActionsLib* lib);
ActionsSet M532(const GCode& g, ActionsLib* lib);
ActionsSet SET_PRESSURE_ADVANCE(const GCode& g, ActionsLib* lib);
ActionsSet SET_HEATER_TEMPERATURE(const GCode& g, ActionsLib* lib);
ActionsSet PID_CALIBRATE(const GCode& g, ActionsLib* lib);
ActionsSet SET_PIN(const GCode& g, ActionsLib* lib);
ActionsSet Ignore(const GCode& g, ActionsLib* lib);

}  // namespace commands
}  // namespace varnod::modules::gcode_handling

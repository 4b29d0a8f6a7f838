// The command table of the maker's slicer dialect and its handlers.
//
// The table is the plain dialect's with the dialect's own rows on top: moves whose
// feed rates and extrusion come from the user's speed and material profiles, firmware
// retraction and Z lift (G10, G11), tool temperatures from the materials whatever the
// job says (M104, M109), bed and chamber from the materials (M140, M190), line-type
// definitions and selections (M1109, M1105), layer changes with the minimum layer
// time (M532), and the job routines the playback feeds in (print start, pause,
// resume, the end of a power-loss restore) and the slicer's tool change T1<n>.
//
// A handler runs when its line is parsed; what depends on printer state (current
// tool, layer, line type, position, heaters) is read when its actions play. A
// parameter that does not parse leaves the line without actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"

namespace varnod::modules::gcode_handling::mrdq {

using MrdqActionProducer = std::function<ActionsSet(const GCode&, MrdqActionsLib*)>;
using MrdqCommandTable = std::unordered_map<std::string, MrdqActionProducer>;

// The plain table for the printer, each row handed the plain library, with the
// dialect's rows and a "T1<n>" row per tool on top.
MrdqCommandTable CreateMRDQParserTable(const hwdata::Printer& printer);

namespace commands {

ActionsSet G0(const GCode& g, MrdqActionsLib* lib);
ActionsSet G1(const GCode& g, MrdqActionsLib* lib);
ActionsSet G10(const GCode& g, MrdqActionsLib* lib);  // retraction or Z lift
ActionsSet G11(const GCode& g, MrdqActionsLib* lib);  // unretraction or the way back down
ActionsSet M104(const GCode& g, MrdqActionsLib* lib);
ActionsSet M109(const GCode& g, MrdqActionsLib* lib);
ActionsSet M140(const GCode& g, MrdqActionsLib* lib);
ActionsSet M190(const GCode& g, MrdqActionsLib* lib);
ActionsSet M532(const GCode& g, MrdqActionsLib* lib);
ActionsSet M1105(const GCode& g, MrdqActionsLib* lib);
ActionsSet M1109(const GCode& g, MrdqActionsLib* lib);

// The job routines and the slicer's tool change.
ActionsSet DRAVSERVER_ON_PRINT_START(const GCode& g, MrdqActionsLib* lib);
ActionsSet ON_PAUSE(const GCode& g, MrdqActionsLib* lib);
ActionsSet OnResume(const GCode& g, MrdqActionsLib* lib);
ActionsSet OnRestore(const GCode& g, MrdqActionsLib* lib);
ActionsSet T1X(const GCode& g, MrdqActionsLib* lib);

// The wait for bed and chamber at their material temperatures, once a pass every half
// second; `restore` marks the wait of a power-loss restore (no homing, its own texts).
// The cell is set while the wait's time-penalty span is open.
GCodeAction createMrdqHeatupActionWithPenalty(MrdqActionsLib* lib, bool restore, std::shared_ptr<bool> penalty);
// The actions a continuation carries and no error, or no actions and the error.
std::pair<ActionsSet, std::optional<common::Error>> pullActionsFromError(const common::Status& result);

// The layer change's parts.
GCodeAction m532TrackLayer(MrdqActionsLib* lib, std::int64_t layer);
GCodeAction m523BaseAction(MrdqActionsLib* lib, std::int64_t layer);
ActionsSet m532SetTemperatures(MrdqActionsLib* lib);
GCodeAction m532DwellOnLowLayerTime(MrdqActionsLib* lib);

}  // namespace commands
}  // namespace varnod::modules::gcode_handling::mrdq

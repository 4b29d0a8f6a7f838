// What the interpreter takes from the analysed header of a job of the maker's slicer:
// the first layer's outline, the nozzles the job uses, vase mode and the line types.
// The playback and the print-time estimate both hand it to the dialect's library, so
// that a job prints and is estimated with the same line types.
#pragma once

#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::modules::gcode_handling::mrdq {

// Always holds a slicer record, empty fields where the header gave none.
services::GCodeMetadata InterpreterMetadata(const metadata_analyzer::MeridanMetadata& m);

}  // namespace varnod::modules::gcode_handling::mrdq

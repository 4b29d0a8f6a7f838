// The job player of the developer tool: a job file through the real plain-dialect
// interpreter against a recording printer with scripted state, printing every line
// and everything it makes the printer receive.
//
// The scripted state is a JSON object, every member optional:
//   "printer":        a printer type of the printer factory, or "simple" (default: one
//                     simple tool head "tool_0", a bed, a 70 °C chamber)
//   "moves_as_lines": true for a queue without move batching (moves arrive as G-code)
//   "settings":       settings-store keys and values ("current_tool", "th0_inverted",
//                     "speedmode", "chamber_is_used", ...)
//   "heaters":        section -> {"temperature", "target"}, over room temperature; null
//                     takes a heater out (its state never arrived)
//   "sensor_types":   section -> "PT500", "PT1000" or "NONE"
//   "objects":        motion-host object -> status fields ("toolhead": {"position",
//                     "homed_axes"})
//   "heat_rate":      °C per second a heater moves toward its target while the queue
//                     sleeps
//   "replies":        motion-host method -> the whole replies it gives, in order (one
//                     reply or a list: {"result": ...} or {"error": "..."}), e.g. for
//                     "homing/probe_xy", "load_cell/end_sample_collection" or a
//                     filament sensor's "<section>/pop"; after them the printer answers
//                     as one with nothing in the way (an axis stalls where homing wants it)
//   "probe_heights":  the heights the probe finds, one per PROBE line
//   "metadata":       the job's metadata as the analysis of a job of the maker's slicer
//                     gives it; with it the job plays in the slicer's dialect:
//                     "active_nozzles" (1 or 2 both, 3 the first, 4 the second),
//                     "vase_mode", "line_speeds" (the header's line types, each
//                     {"type", "profile", "speed", "acceleration", "jerk"}) and
//                     "first_layer_shadow" (a list of [x, y])
//   "materials":      tool number -> its material profile (the profile's JSON form)
//   "speeds":         tool number -> its speeds {"perimeter", "loop", "support",
//                     "travel", "infill"} (mm/s)
//   "disable_min_layer_time": true to skip the dwell after a layer printed too fast
//
// The profiles fill this process's profile caches, which the slicer dialect reads
// live, as a print does.
//
// The job is read through the server's line streamer, as a print reads it, so the
// tool change's look-ahead sees the lines after a tool word.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/speed_profiles/models/models.h"

namespace gcodeplay {

struct Setup {
  varnod::hwdata::Printer printer;
  varnod::modules::gcode_handling::recording::PrinterState state;
  varnod::storage::Dump settings;
  bool moves_as_lines = false;
  // A job of the maker's slicer.
  std::optional<varnod::modules::gcode_handling::services::GCodeMetadata> metadata;
  std::map<std::uint8_t, varnod::modules::material_profiles::Profile> materials;
  std::map<std::uint8_t, varnod::modules::speed_profiles::SpeedProfileShort> speeds;
  bool disable_min_layer_time = false;
};

common::Result<Setup> SetupFromJson(const common::Json& script);
// The same from a state file; an empty path gives the defaults. "cannot read the state
// <path>" for a file that does not read as JSON.
common::Result<Setup> SetupFromFile(const std::string& path);

// Plays every line of `job`, writing "<n>: <line>" and then each event indented by two
// blanks, and at the end "done: <lines> lines, <mm> mm of filament". An action that
// fails ends the job as it ends a print: "error: <message>" and false; so does a job
// the line streamer cannot take.
bool PlayJob(std::istream& job, const Setup& setup, std::ostream& out);

}  // namespace gcodeplay

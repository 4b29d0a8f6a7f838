// The steps that many service procedures share: choosing tools and cleaners, running a
// list of actions while watching for "cancel", heating from the material profiles,
// homing what is not homed, parking the tool head, turning heaters off without
// spoiling a paused print, the preheat kept between procedures and the wait for
// filament or a button.
//
// Every step runs on the procedure's task and reaches the printer through the
// procedure's action library: its printer model, its G-code queue (the services queue,
// which turns a refused line into a failure of the procedure), its motion-host,
// bed-heat-manager and material-profile clients. Failures of single heater or parking
// requests are logged and the step goes on; a tool without a material profile where
// one is needed ends the procedure (a panic the runner catches).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"

namespace varnod::modules::services::commands {

using Library = gcode_handling::mrdq::MrdqActionsLib;
// Global tool numbers of the printer model.
using ToolIndexes = std::vector<std::uint32_t>;
// Tool -> its material profile; the key set is the set of selected tools.
using ProfileMap = std::map<std::uint32_t, gcode_handling::mrdq::MaterialProfilesClient::Shared>;

// A heater and the temperature a procedure brings it to (the material procedures).
struct HeaterWithTarget {
  std::string HeaterSection;
  double Target = 0;
  double Delta = 0;
  bool NeedsToWaitForCool = false;
};

// The axes the procedures name by number.
using Axis = std::uint32_t;
inline constexpr Axis kAxisX = 0;
inline constexpr Axis kAxisY = 1;
// "x", "y"; empty for any other number.
std::string_view AxisName(Axis axis);

// ---- action lists ---------------------------------------------------------------------

// Moves of the extruder from E = 0 to `length` mm (absolute extrusion) in steps of half
// a second at `speed` mm/s, then the wait for the moves.
gcode_handling::ActionsSet FormContinuousExtrusionActions(double length, double speed, Library* lib);
// Z moves from `from` to `to` in steps of at most 0.2 mm at `speed` mm/s; none for a
// missing library, a speed of 0 or a value that is not finite.
gcode_handling::ActionsSet FormContinuousZMotion(double from, double to, double speed, Library* lib);
// The homing ("G28" with the axes and "S") of the wanted axes (flags for X, Y, Z, A, B
// in this order) that are not homed yet; no actions when all of them are.
common::Result<gcode_handling::ActionsSet> OptionalHoming(Library* lib, const std::vector<bool>& wanted);

// ---- material profiles ----------------------------------------------------------------

// Every tool's current profile; a tool without one ends the procedure.
ProfileMap GetAllProfiles(const ToolIndexes& tools, const gcode_handling::mrdq::MaterialProfilesClient& client);
// Target 0 for every tool not in the map.
void ClearTargetFromUnusedTools(const ProfileMap& profiles, Library* lib);

// ---- heater shut-off ------------------------------------------------------------------

// Turns heaters off with regard to a print. With a print active (paused under the
// procedure) only the listed tools (all tools when none are listed) are set to what
// the paused job needs: their material's idle temperature when the job is a two-nozzle
// job of the maker's slicer and the tool is in the keep set (`idle_tools` when given,
// else `tools`), 0 otherwise; the bed and the chamber stay as they are. Without a print
// the listed tools go to 0, or, with none listed, the bed heat manager's target goes
// to 0 and "TURN_OFF_HEATERS" is sent. When the playback cannot be asked nothing
// changes.
void TurnOffHeatersForTools(Library* lib, const ToolIndexes& tools,
                            const std::optional<ToolIndexes>& idle_tools = std::nullopt);
inline void TurnOffHeaters(Library* lib) { TurnOffHeatersForTools(lib, {}); }

// With tools listed every tool of the printer (not only the listed ones) gets target 0;
// with none, TurnOffHeaters.
void CancelHeatup(const ToolIndexes& tools, Library* lib);

// ---- preheat --------------------------------------------------------------------------

// "chamber_is_used" reads and is true.
bool isChamberHeatingEnabled(Library* lib);
// The preheat: the heaters off (or a paused print's needs), the layer back to 0, the bed,
// the recirculation fan and the chamber at what the materials of all tools ask for.
void SetPreheat(Library* lib);
// After every procedure: the preheat again when it is on, else the heaters off; outside
// a print only (during one, or when the playback cannot be asked, the preheat is
// dropped).
void RestorePreheat(Library* lib);
// After every procedure, before RestorePreheat: the head back to the preheat's parking
// axes, unless the procedure keeps the bed position or the chamber is not heated.
void RestorePreheatPosition(Library* lib, bool keeps_bed);

// ---- tool head parking ----------------------------------------------------------------

// To the standby position at the services feed rate: X and Y when both are homed; Z as
// well when Z is homed, below the standby Z and no print is active.
void ServiceToolheadParking(Library* lib);
// To the standby X and Y when both are homed.
void ServiceToolheadParkingXY(Library* lib);
// To the standby coordinates of the axes named in `axes` ("x", "y", "z" in any case;
// z only when homed), X and Y homed, then the wait for the move.
void ServiceToolheadParkingAxes(Library* lib, const std::string& axes);

}  // namespace varnod::modules::services::commands

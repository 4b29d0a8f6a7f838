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
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
// G2 and G3: an arc as the motion host takes it, with a line's offsets, speed factor,
// tracking and filament count (ActionsLib::PlayArc).
ActionsSet Arc(const GCode& g, ActionsLib* lib);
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

// ---- tool changes -----------------------------------------------------------------

ActionsSet TX(const GCode& g, ActionsLib* lib);   // "T<n>"
ActionsSet T1X(const GCode& g, ActionsLib* lib);  // "T1<n>", through the cleaner

// The optional words of "T1<n>": purge length I (mm) at S (mm/s), retract R (mm) at P
// (mm/s), F to pass the cleaner even with fast switching on.
struct T1XArgumentsParseStruct {
  double PurgeLen = 0;
  double PurgeSpeed = 0;
  double AfterPurgeRetract = 0;
  double AfterPurgeRetractSpeed = 0;
  bool Forced = false;
};
// Keys in any case; an empty text is 0 or false; a text that does not convert fails
// the whole record.
common::Result<T1XArgumentsParseStruct> ParseT1XArguments(const GCode& g);

// Lift by `lift` mm, change to `tool` (toward `record`, else toward the job's next
// move), lower: three actions that leave the new nozzle at the height the job means.
ActionsSet GenericToolChange(ActionsLib* lib, int tool, double lift, NextExtrudePosition record);
// `actions` followed by a change through the tool's cleaner with the line's purge and
// retract; a plain change when the words do not convert, fast switching is on (and F
// does not force it) or the tool has no cleaner.
ActionsSet t1xHandleCleanup(const GCode& g, ActionsLib* lib, ActionsSet actions, int tool);

// ---- pause, resume, print start and end ---------------------------------------------

ActionsSet OnPause(const GCode& g, ActionsLib* lib);    // "ON_PAUSE", parks and saves the state
ActionsSet Pause(const GCode& g, ActionsLib* lib);      // "PAUSE", "M600", "M1"
ActionsSet Resume(const GCode& g, ActionsLib* lib);     // "RESUME"
ActionsSet DRAVSERVER_ON_PRINT_START(const GCode& g, ActionsLib* lib);
ActionsSet M2(const GCode& g, ActionsLib* lib);

// Asks the player for a pause (without the pause event when `without_log`).
GCodeAction pause(ActionsLib* lib, bool without_log);
// Applies a pending swap of tools 0 and 1 to the saved pause state.
common::Status UpdateResumeToolInversion(ActionsLib* lib);
// Moves the saved resume tool, and its paused heater target, to `tool`.
common::Status SwitchResumeTool(int tool, const hwdata::Printer& printer);
ActionsSet prepareResume(ActionsLib* lib);

// ---- homing -------------------------------------------------------------------------

enum class Axis : unsigned { X = 0, Y = 1 };
// The letter the movement actions use for a homing axis.
char AxisKey(Axis axis);

ActionsSet G28(const GCode& g, ActionsLib* lib);
// The homing behind G28, also used by the Z-tilt finish, the other dialect and the
// service procedures; it sends nothing itself.
ActionsSet GenericHoming(const GCode& g, ActionsLib* lib);
// Homes one axis by stall detection; fails after a bounded number of attempts.
GCodeAction HomeWithStallguard(ActionsLib* lib, Axis axis);
std::vector<int> GetToolsToHome(const GCode& g, ActionsLib* lib);
// The list with its waiting time counted as one time penalty, closed however the list
// ends: at its end, at a failure, and by its closing last action when a player cuts it.
ActionsSet collectTimePenalty(ActionsLib* lib, ActionsSet actions);
// The wrappers of one action of a homing; like every wrapper of the library they keep
// the wrapped action's closing mark, and each of its continuation's.
GCodeAction stopTimePenaltyOnError(ActionsLib* lib, GCodeAction action, std::shared_ptr<bool> open);
GCodeAction restoreLoadCellSampleRateOnError(GCodeAction action, ActionsLib* lib);

// ---- Z tilt -------------------------------------------------------------------------

struct ZTiltAdjustCallbacks {
  std::function<void(int point)> OnProbe;        // before each point, counted from 1
  std::function<void(double spread)> OnMeasured;  // after each pass, mm
  bool SkipFinalize = false;                      // no re-homing and mesh at the end
};
// One pass of the levelling (and, through its continuation, the next ones).
ActionsSet ZTiltAdjustWithCallbacks(const GCode& g, ActionsLib* lib, ZTiltAdjustCallbacks callbacks);
// Homes again and, when the user keeps a mesh, measures an adaptive one: the actions,
// for the player of the levelling to play in its list.
ActionsSet ztilt_finalize(ActionsLib* lib);

}  // namespace commands
}  // namespace varnod::modules::gcode_handling

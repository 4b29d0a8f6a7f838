// The set-up that creates the tool head and its standing companions when the
// configuration is read, and the tool head's G-code commands: G4, M400,
// DRAV_WAIT_MOVES, SET_VELOCITY_LIMIT and M204. The server waits for the end of queued
// motion with DRAV_WAIT_MOVES and sends SET_VELOCITY_LIMIT and M204 from jobs.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::toolhead {

// The objects every printer with a [printer] section has, loaded after the tool head
// and its extruders, in this order.
inline constexpr const char* kStandingObjects[] = {"gcode_move",   "homing",       "idle_timeout",      "statistics",
                                                   "manual_probe", "tuning_tower", "garbage_collection"};

class ToolHeadCommandHelper {
 public:
  // Registers the commands; the dispatcher's handlers keep the helper alive.
  static common::Status New(configfile::Printer& printer);

  common::Status CmdG4(gcode::GCodeCommand& gcmd);
  common::Status CmdM400(gcode::GCodeCommand& gcmd);
  common::Status CmdWaitMovesFast(gcode::GCodeCommand& gcmd);
  common::Status CmdSetVelocityLimit(gcode::GCodeCommand& gcmd);
  common::Status CmdM204(gcode::GCodeCommand& gcmd);

 private:
  ToolHeadCommandHelper(configfile::Printer& printer, std::shared_ptr<ToolHead> toolhead)
      : printer_(printer), toolhead_(std::move(toolhead)) {}

  configfile::Printer& printer_;
  // Weak: the dispatcher's command table keeps this helper, and the dispatcher may
  // outlive the tool head at the end of a cycle.
  std::weak_ptr<ToolHead> toolhead_;
};

// The tool head ("toolhead"), its commands, the extruders (through AddExtruderObjects)
// and the standing objects; the first failure is the configuration's failure.
common::Status AddPrinterObjects(const configfile::ConfigWrapper& config);

}  // namespace zelto::toolhead

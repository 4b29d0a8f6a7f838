// The printer object "homing": G28 (with an override that other sections may install),
// single homing and probing moves for other modules, and the API endpoint
// "homing/probe_xy" through which the printer program probes toward an XY target.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/homing/homing_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::homing {

using GcodeHandler = gcode::Handler;

class PrinterHoming final : public configfile::PrinterObject, public std::enable_shared_from_this<PrinterHoming> {
 public:
  static common::Result<std::shared_ptr<PrinterHoming>> New(const configfile::ConfigWrapper& config);

  // Makes `handler` the G28 override; returns the handler it replaced, or one that runs
  // the built-in G28.
  GcodeHandler InstallG28Override(GcodeHandler handler);
  common::Status CmdG28(gcode::GCodeCommand& gcmd);
  common::Result<std::vector<double>> ManualHome(HomingToolHeadPtr toolhead,
                                                 const std::vector<stepper::Endstop>& endstops,
                                                 const std::vector<double>& pos, double speed, bool probe_pos,
                                                 bool triggered, bool check_triggered);
  common::Result<std::vector<double>> ProbingMove(const mcu::EndstopPtr& endstop, const std::vector<double>& pos,
                                                  double speed, bool check_movement, double retract = 0,
                                                  std::optional<double> retract_speed = std::nullopt);
  // True for the first attempt of a Z homing through a probe session.
  static bool CheckProbeFirstHome(const gcode::GCodeCommand& gcmd);

  double LastRetractDistance = 0;

 private:
  PrinterHoming() = default;
  common::Status DispatchG28(gcode::GCodeCommand& gcmd);
  common::Status HandleProbeXY(webhooks::WebRequest& req);
  common::Status ProbeXY(webhooks::WebRequest& req);
  common::Status ProbeXYCalculator(webhooks::WebRequest& req);
  void MotorOff();

  configfile::Printer* printer_ = nullptr;
  GcodeHandler g28_override_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "homing".
void Register();

}  // namespace zelto::homing

// The "quad_gantry_level" module: levels a gantry that rides on four Z motors, one at
// each corner, over a bed that does not move in Z. It probes four bed points, works out
// where each gantry corner stands relative to the bed, moves each motor so that all four
// corners reach their common average, and repeats the pass under the retry rule.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/extras/z_tilt/z_adjust.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::quad_gantry_level {

using manual_probe::ProbeResult;

class QuadGantryLevel final : public configfile::PrinterObject,
                              public configfile::StatusProvider,
                              public std::enable_shared_from_this<QuadGantryLevel> {
 public:
  static common::Result<std::shared_ptr<QuadGantryLevel>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override { return z_status_->GetStatus(eventtime); }
  common::Status CmdQuadGantryLevel(gcode::GCodeCommand& gcmd);

 private:
  QuadGantryLevel() = default;
  common::Result<std::string> ProbeFinalize(const std::vector<ProbeResult>& results);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::unique_ptr<z_tilt::RetryHelper> retry_helper_;
  double max_adjust_ = 4;
  double horizontal_move_z_ = 5;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
  std::shared_ptr<z_tilt::ZAdjustStatus> z_status_;
  std::shared_ptr<z_tilt::ZAdjustHelper> z_helper_;
  std::vector<std::pair<double, double>> gantry_corners_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "quad_gantry_level".
void Register();

}  // namespace zelto::quad_gantry_level

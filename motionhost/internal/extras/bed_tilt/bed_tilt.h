// The "bed_tilt" module: compensates a flat but tilted bed. Every G-code move's Z is
// raised by the plane z_adjust + x·x_adjust + y·y_adjust, and the position read back
// has it taken off again. With `points`, BED_TILT_CALIBRATE probes them, fits the plane
// by least squares, applies it at once and stages it for SAVE_CONFIG.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/probe/probe_points.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::bed_tilt {

class BedTilt final : public configfile::PrinterObject,
                      public gcode_move::MoveTransform,
                      public std::enable_shared_from_this<BedTilt> {
 public:
  static common::Result<std::shared_ptr<BedTilt>> New(const configfile::ConfigWrapper& config);

  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  common::Status Move(const std::vector<double>& newpos, double speed) override;
  // Replaces the plane, rereads the G-code position through it and stages it for
  // SAVE_CONFIG.
  common::Status UpdateAdjust(double x, double y, double z);
  double XAdjust() const { return x_adjust_; }
  double YAdjust() const { return y_adjust_; }
  double ZAdjust() const { return z_adjust_; }

 private:
  BedTilt() = default;
  common::Result<std::string> ProbeFinalize(const std::vector<manual_probe::ProbeResult>& results);

  configfile::Printer* printer_ = nullptr;
  // Weak: the G-code move object holds this transform.
  std::weak_ptr<gcode_move::GCodeMove> gcode_move_;
  homing::HomingToolHeadPtr toolhead_;
  double x_adjust_ = 0, y_adjust_ = 0, z_adjust_ = 0;
  std::shared_ptr<probe::ProbePointsHelper> probe_helper_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "bed_tilt".
void Register();

}  // namespace zelto::bed_tilt

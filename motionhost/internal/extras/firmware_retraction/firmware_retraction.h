// Firmware retraction: G10 pulls the filament back and G11 pushes it forward again,
// with lengths and speeds from the [firmware_retraction] section that SET_RETRACTION
// changes at run time. The server sends G10 and G11 in jobs. A G10 with P, S, R or L
// is the tool-temperature or work-offset command of other printers: not run, answered
// as an unknown command.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::firmware_retraction {

class FirmwareRetraction final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<FirmwareRetraction>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  bool IsRetracted() const { return is_retracted_; }
  double UnretractLength() const { return unretract_length_; }

  common::Status CmdSetRetraction(gcode::GCodeCommand& gcmd);
  common::Status CmdGetRetraction(gcode::GCodeCommand& gcmd);
  common::Status CmdG10(gcode::GCodeCommand& gcmd);
  common::Status CmdG11(gcode::GCodeCommand& gcmd);

 private:
  FirmwareRetraction() = default;
  // Moves the extruder by `length` (relative to where it is) at `speed` mm/s with the
  // coordinate state saved around the move; the state is restored also when the move
  // is refused, so a job never continues in relative mode.
  common::Status RunRetractScript(double length, double speed);

  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  double retract_length_ = 0;
  double retract_speed_ = 20;
  double unretract_extra_length_ = 0;
  double unretract_speed_ = 10;
  double unretract_length_ = 0;
  bool is_retracted_ = false;
};

void Register();

}  // namespace zelto::firmware_retraction

// What a printer display shows besides the machine state: the print progress (M73, or
// the virtual SD card's while M73 has set none) and the message (M117,
// SET_DISPLAY_TEXT), offered as the status keys "progress" and "message".
//
// Everything runs on the reactor; the M73 value expires only when the status is read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::display_status {

// How long an M73 progress holds before it is checked against the printer's activity.
inline constexpr double kProgressHold = 5.0;

class DisplayStatus final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<DisplayStatus>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override;
  common::Status CmdM73(gcode::GCodeCommand& gcmd);
  common::Status CmdM117(gcode::GCodeCommand& gcmd);
  common::Status CmdSetDisplayText(gcode::GCodeCommand& gcmd);

 private:
  DisplayStatus() = default;
  configfile::Printer* printer_ = nullptr;
  double expire_progress_ = 0;
  std::optional<double> progress_;
  std::optional<std::string> message_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
void Register();

}  // namespace zelto::extras::display_status

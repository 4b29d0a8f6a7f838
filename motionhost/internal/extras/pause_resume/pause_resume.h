// The "pause_resume" printer object: PAUSE, RESUME, CLEAR_PAUSE and CANCEL_PRINT and
// their API endpoints. Pausing saves the G-code coordinate state as PAUSE_STATE and
// resuming moves back to it. A running SD-card print is stopped, restarted or
// cancelled; without one, a client that streams the job itself gets the notices
// "action:paused", "action:resumed" and "action:cancel".
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::pause_resume {

class PauseResume final : public configfile::PrinterObject,
                          public configfile::StatusProvider,
                          public std::enable_shared_from_this<PauseResume> {
 public:
  static common::Result<std::shared_ptr<PauseResume>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  // The pause and resume steps alone, for a runout handler: once per pause, without
  // saving or restoring the coordinate state.
  void SendPauseCommand();
  void SendResumeCommand();
  bool IsPaused() const { return is_paused_; }

  common::Status CmdPause(gcode::GCodeCommand& gcmd);
  common::Status CmdResume(gcode::GCodeCommand& gcmd);
  common::Status CmdClearPause(gcode::GCodeCommand& gcmd);
  common::Status CmdCancelPrint(gcode::GCodeCommand& gcmd);

 private:
  PauseResume() = default;
  void HandleConnect();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  double recover_velocity_ = 50.0;
  std::weak_ptr<virtual_sdcard::VirtualSD> v_sd_;
  bool is_paused_ = false;
  bool sd_paused_ = false;
  bool pause_command_sent_ = false;
};

void Register();

}  // namespace zelto::pause_resume

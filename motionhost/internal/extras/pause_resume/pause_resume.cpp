#include "motionhost/internal/extras/pause_resume/pause_resume.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::pause_resume {

common::Result<std::shared_ptr<PauseResume>> PauseResume::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PauseResume> pr(new PauseResume());
  pr->printer_ = config.GetPrinter();
  pr->recover_velocity_ = TRY(config.GetFloat("recover_velocity", configfile::Default(50.0)));
  pr->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(pr->printer_->LookupObject("gcode")));
  if (!pr->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  std::weak_ptr<PauseResume> weak = pr;
  pr->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleConnect();
    return common::Result<value::Value>(std::in_place);
  });
  auto bind = [weak](common::Status (PauseResume::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(pr->gcode_->RegisterCommand("PAUSE", bind(&PauseResume::CmdPause),
                                              {gcode::Desc("Pauses the current print")}));
  RETURN_IF_ERROR(pr->gcode_->RegisterCommand("RESUME", bind(&PauseResume::CmdResume),
                                              {gcode::Desc("Resumes the print from a pause")}));
  RETURN_IF_ERROR(pr->gcode_->RegisterCommand(
      "CLEAR_PAUSE", bind(&PauseResume::CmdClearPause),
      {gcode::Desc("Clears the current paused state without resuming the print")}));
  RETURN_IF_ERROR(pr->gcode_->RegisterCommand("CANCEL_PRINT", bind(&PauseResume::CmdCancelPrint),
                                              {gcode::Desc("Cancel the current print")}));
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(pr->printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  printer::Printer* reactor_printer = &wh->GetPrinter();
  std::weak_ptr<gcode::GCodeDispatch> gcode = pr->gcode_;
  // The endpoints run the command under the G-code lock on the reactor; this API thread
  // waits for its outcome.
  for (const auto& [path, script] : {std::pair{"pause_resume/cancel", "CANCEL_PRINT"},
                                     std::pair{"pause_resume/pause", "PAUSE"},
                                     std::pair{"pause_resume/resume", "RESUME"}}) {
    RETURN_IF_ERROR(wh->RegisterEndpoint(
        path, [reactor_printer, gcode, script = std::string(script)](webhooks::WebRequest& req) -> common::Status {
          RETURN_IF_ERROR(webhooks::RunOnReactor(*reactor_printer, req.GetClientConnection(),
                                                 [gcode, script]() -> common::Status {
                                                   auto g = gcode.lock();
                                                   return g ? g->RunScript(script) : common::Ok();
                                                 }));
          return req.Send(value::Map{});
        }));
  }
  return pr;
}

void PauseResume::HandleConnect() {
  v_sd_ = virtual_sdcard::Lookup(printer_);
}

value::Value PauseResume::GetStatus(double /*eventtime*/) { return value::Map{{"is_paused", is_paused_}}; }

void PauseResume::SendPauseCommand() {
  if (pause_command_sent_) return;
  auto sd = v_sd_.lock();
  if (sd && sd->IsActive()) {
    sd_paused_ = true;
    sd->DoPause();
  } else {
    sd_paused_ = false;
    gcode_->RespondInfo("action:paused");
  }
  pause_command_sent_ = true;
}

void PauseResume::SendResumeCommand() {
  auto sd = v_sd_.lock();
  if (sd_paused_ && sd) {
    sd->DoResume();
    sd_paused_ = false;
  } else {
    gcode_->RespondInfo("action:resumed");
  }
  pause_command_sent_ = false;
}

common::Status PauseResume::CmdPause(gcode::GCodeCommand& gcmd) {
  if (is_paused_) {
    gcmd.RespondInfo("Print already paused");
    return common::Ok();
  }
  SendPauseCommand();
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand("SAVE_GCODE_STATE NAME=PAUSE_STATE"));
  is_paused_ = true;
  return common::Ok();
}

common::Status PauseResume::CmdResume(gcode::GCodeCommand& gcmd) {
  if (!is_paused_) {
    gcmd.RespondInfo("Print is not paused, resume aborted");
    return common::Ok();
  }
  const double velocity = TRY(gcmd.GetFloatDefault("VELOCITY", recover_velocity_));
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand(
      common::Sprintf("RESTORE_GCODE_STATE NAME=PAUSE_STATE MOVE=1 MOVE_SPEED=%.4f", velocity)));
  SendResumeCommand();
  is_paused_ = false;
  return common::Ok();
}

common::Status PauseResume::CmdClearPause(gcode::GCodeCommand& /*gcmd*/) {
  is_paused_ = false;
  pause_command_sent_ = false;
  return common::Ok();
}

common::Status PauseResume::CmdCancelPrint(gcode::GCodeCommand& gcmd) {
  auto sd = v_sd_.lock();
  if (sd && (sd->IsActive() || sd_paused_)) {
    sd->DoCancel();
  } else {
    gcmd.RespondInfo("action:cancel");
  }
  is_paused_ = false;
  pause_command_sent_ = false;
  return common::Ok();
}

void Register() {
  printer::RegisterModule("pause_resume",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(PauseResume::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::pause_resume

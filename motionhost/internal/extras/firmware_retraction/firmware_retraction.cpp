/*
 * Turns G10 and G11 into relative extruder moves, each wrapped in a saved and restored G-code
 * state. Lengths and speeds come from the config section and can be replaced by SET_RETRACTION.
 * One flag, shared by the commands, pairs the moves: a retraction runs only when not retracted,
 * the opposite move only when retracted.
 */
#include "motionhost/internal/extras/firmware_retraction/firmware_retraction.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::firmware_retraction {
namespace {
// Used both as the last line of the move script and alone after a failure, so the state name must
// match the one saved in RunRetractScript.
constexpr const char* kRestore = "RESTORE_GCODE_STATE NAME=_retract_state";
}  // namespace

common::Result<std::shared_ptr<FirmwareRetraction>> FirmwareRetraction::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<FirmwareRetraction> fr(new FirmwareRetraction());
  fr->retract_length_ = TRY(config.GetFloat("retract_length", configfile::Default(0.0), configfile::Min(0.0)));
  fr->retract_speed_ = TRY(config.GetFloat("retract_speed", configfile::Default(20.0), configfile::Min(1.0)));
  fr->unretract_extra_length_ =
      TRY(config.GetFloat("unretract_extra_length", configfile::Default(0.0), configfile::Min(0.0)));
  fr->unretract_speed_ = TRY(config.GetFloat("unretract_speed", configfile::Default(10.0), configfile::Min(1.0)));
  // Derived, not configured: a retract length of 0.8 with 0.1 extra makes G11 push 0.9.
  // CmdSetRetraction has to recompute it whenever either part changes.
  fr->unretract_length_ = fr->retract_length_ + fr->unretract_extra_length_;
  configfile::Printer* printer = config.GetPrinter();
  fr->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer->LookupObject("gcode")));
  if (!fr->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The object owns a reference to the dispatcher, so handlers that owned the object would form a
  // cycle; they hold it weakly, and a command that comes after it is gone succeeds without doing
  // anything.
  std::weak_ptr<FirmwareRetraction> weak = fr;
  auto bind = [weak](common::Status (FirmwareRetraction::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(fr->gcode_->RegisterCommand("SET_RETRACTION", bind(&FirmwareRetraction::CmdSetRetraction),
                                              {gcode::Desc("Set firmware retraction parameters")}));
  RETURN_IF_ERROR(fr->gcode_->RegisterCommand("GET_RETRACTION", bind(&FirmwareRetraction::CmdGetRetraction),
                                              {gcode::Desc("Report firmware retraction parameters")}));
  RETURN_IF_ERROR(fr->gcode_->RegisterCommand("G10", bind(&FirmwareRetraction::CmdG10)));
  RETURN_IF_ERROR(fr->gcode_->RegisterCommand("G11", bind(&FirmwareRetraction::CmdG11)));
  return fr;
}

value::Value FirmwareRetraction::GetStatus(double) {
  return value::Map{{"retract_length", retract_length_},
                    {"retract_speed", retract_speed_},
                    {"unretract_extra_length", unretract_extra_length_},
                    {"unretract_speed", unretract_speed_}};
}

common::Status FirmwareRetraction::CmdSetRetraction(gcode::GCodeCommand& gcmd) {
  // Each setting takes its new value as soon as it has been read.
  retract_length_ = TRY(gcmd.GetFloatDefault("RETRACT_LENGTH", retract_length_, {gcode::Min(0.0)}));
  retract_speed_ = TRY(gcmd.GetFloatDefault("RETRACT_SPEED", retract_speed_, {gcode::Min(1.0)}));
  unretract_extra_length_ =
      TRY(gcmd.GetFloatDefault("UNRETRACT_EXTRA_LENGTH", unretract_extra_length_, {gcode::Min(0.0)}));
  unretract_speed_ = TRY(gcmd.GetFloatDefault("UNRETRACT_SPEED", unretract_speed_, {gcode::Min(1.0)}));
  unretract_length_ = retract_length_ + unretract_extra_length_;
  // Forgets an earlier retraction: the next G11 does nothing and the next G10 retracts by the new
  // length.
  is_retracted_ = false;
  return common::Ok();
}

common::Status FirmwareRetraction::CmdGetRetraction(gcode::GCodeCommand& gcmd) {
  gcmd.RespondInfo(common::Sprintf(
      "RETRACT_LENGTH=%.5f RETRACT_SPEED=%.5f UNRETRACT_EXTRA_LENGTH=%.5f UNRETRACT_SPEED=%.5f", retract_length_,
      retract_speed_, unretract_extra_length_, unretract_speed_));
  return common::Ok();
}

common::Status FirmwareRetraction::RunRetractScript(double length, double speed) {
  // Speeds are in mm/s while F is per minute, with any fraction cut off: length -0.8 at speed 20
  // gives "G1 E-0.80000 F1200". The lower limit of 1 on both speeds keeps F at 60 or more.
  const std::string move = common::Sprintf("G1 E%.5f F%d", length, static_cast<std::int64_t>(speed * 60.0));
  auto st = gcode_->RunScriptFromCommand("SAVE_GCODE_STATE NAME=_retract_state\nG91\n" + move + "\n" + kRestore);
  if (st) return st;
  // A refused move stopped the script before the restore: bring back the job's
  // coordinate modes, speed and factors anyway, then report the refusal.
  (void)gcode_->RunScriptFromCommand(kRestore);
  return st;
}

common::Status FirmwareRetraction::CmdG10(gcode::GCodeCommand& gcmd) {
  // G10 with P, S, R or L is another command of the same name (a tool's temperatures, a
  // work offset) that this printer does not have: it is no retraction, and it is
  // answered as any unknown command is.
  for (const char* letter : {"P", "S", "R", "L"}) {
    // The mere presence of the letter decides; its value is not looked at.
    if (gcmd.GetOptional(letter)) return gcode_->UnknownCommand(gcmd);
  }
  // A repeated G10 is accepted but moves nothing, so retractions do not add up.
  if (is_retracted_) return common::Ok();
  RETURN_IF_ERROR(RunRetractScript(-retract_length_, retract_speed_));
  // Set only after the script succeeded; a refused retraction leaves the flag clear, and a later
  // G11 will not push out filament that was never pulled back.
  is_retracted_ = true;
  return common::Ok();
}

common::Status FirmwareRetraction::CmdG11(gcode::GCodeCommand&) {
  if (!is_retracted_) return common::Ok();
  RETURN_IF_ERROR(RunRetractScript(unretract_length_, unretract_speed_));
  // Cleared only on success, so after a refused move G11 can be sent again.
  is_retracted_ = false;
  return common::Ok();
}

void Register() {
  printer::RegisterModule("firmware_retraction",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(FirmwareRetraction::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::firmware_retraction

/*
 * Keeps the progress and message set by G-code commands and reports them as a status map. M73
 * stores a progress value with an expiry time, while M117 and SET_DISPLAY_TEXT write the same
 * message. GetStatus prefers the stored progress, drops it once it has expired outside a print,
 * and then falls back to the progress of virtual_sdcard.
 */
#include "motionhost/internal/extras/display_status/display_status.h"

#include <algorithm>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::display_status {

namespace {

// A status field of another object; none when the object or the field is missing.
const value::Value* Field(configfile::Printer& printer, const std::string& object, const std::string& key,
                          double eventtime, value::Value* holder) {
  auto obj = printer.LookupObject(object);
  if (!obj) return nullptr;
  auto* sp = dynamic_cast<configfile::StatusProvider*>(obj->get());
  if (sp == nullptr) return nullptr;
  *holder = sp->GetStatus(eventtime);
  // The result points into *holder, so it is valid only until the holder is overwritten or
  // destroyed.
  return holder->Find(key);
}

}  // namespace

common::Result<std::shared_ptr<DisplayStatus>> DisplayStatus::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<DisplayStatus> d(new DisplayStatus());
  d->printer_ = config.GetPrinter();
  auto gobj = TRY(d->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers capture a plain pointer and keep nothing alive, so this object must outlive its
  // registrations.
  DisplayStatus* raw = d.get();
  RETURN_IF_ERROR(gcode->RegisterCommand("M73", [raw](gcode::GCodeCommand& g) { return raw->CmdM73(g); }));
  RETURN_IF_ERROR(gcode->RegisterCommand("M117", [raw](gcode::GCodeCommand& g) { return raw->CmdM117(g); }));
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SET_DISPLAY_TEXT", [raw](gcode::GCodeCommand& g) { return raw->CmdSetDisplayText(g); },
      {gcode::Desc("Set or clear the display message")}));
  return d;
}

value::Value DisplayStatus::GetStatus(double eventtime) {
  value::Value holder;
  if (progress_ && eventtime > expire_progress_) {
    const value::Value* state = Field(*printer_, "idle_timeout", "state", eventtime, &holder);
    const bool has_idle = printer_->LookupObject("idle_timeout").has_value();
    // Expiry alone does not discard the value: it survives while idle_timeout reports "Printing",
    // and also when no such object is configured. The reset is permanent until the next M73.
    if (has_idle && !(state != nullptr && state->IsText() && state->AsText() == "Printing")) progress_.reset();
  }
  double progress = 0;
  if (progress_) {
    progress = *progress_;
  } else if (const value::Value* p = Field(*printer_, "virtual_sdcard", "progress", eventtime, &holder);
             p != nullptr && p->IsNumber()) {
    progress = p->AsNumber();
  }
  // An unset message is reported as an empty value, not as an empty string.
  return value::Map{{"progress", progress}, {"message", message_ ? value::Value(*message_) : value::Value()}};
}

common::Status DisplayStatus::CmdM73(gcode::GCodeCommand& gcmd) {
  auto p = TRY(gcmd.GetFloatOptional("P"));
  // M73 without P changes neither the progress nor its expiry.
  if (!p) return common::Ok();
  // P is a percentage, stored as a fraction: 25 becomes 0.25, 150 becomes 1.0 and -5 becomes 0.
  progress_ = std::clamp(*p / 100.0, 0.0, 1.0);
  // Every M73 with P restarts the hold time.
  expire_progress_ = printer_->GetReactor()->Monotonic() + kProgressHold;
  return common::Ok();
}

common::Status DisplayStatus::CmdM117(gcode::GCodeCommand& gcmd) {
  const std::string text = gcmd.GetRawCommandParameters();
  // A bare M117 clears the message.
  if (text.empty()) {
    message_.reset();
  } else {
    message_ = text;
  }
  return common::Ok();
}

common::Status DisplayStatus::CmdSetDisplayText(gcode::GCodeCommand& gcmd) {
  // Leaving out MSG clears the message, including one set by M117.
  message_ = gcmd.GetOptional("MSG");
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto d = TRY(DisplayStatus::New(config));
  return configfile::ObjectPtr(d);
}

void Register() { printer::RegisterModule("display_status", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::extras::display_status

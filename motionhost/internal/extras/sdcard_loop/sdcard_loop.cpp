#include "motionhost/internal/extras/sdcard_loop/sdcard_loop.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::sdcard_loop {

common::Result<std::shared_ptr<SDCardLoop>> SDCardLoop::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<SDCardLoop> loop(new SDCardLoop());
  configfile::Printer* printer = config.GetPrinter();
  auto sd = std::dynamic_pointer_cast<virtual_sdcard::VirtualSD>(TRY(printer->LoadObject(config, "virtual_sdcard")));
  if (!sd) return common::Fail(errors::NewConfigError("Internal error: virtual_sdcard object has wrong type"));
  loop->sdcard_ = sd;
  auto gcode = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(printer->LookupObject("gcode")));
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  std::weak_ptr<SDCardLoop> weak = loop;
  auto bind = [weak](common::Status (SDCardLoop::*fn)(gcode::GCodeCommand&)) -> gcode::Handler {
    return [weak, fn](gcode::GCodeCommand& g) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(g) : common::Ok();
    };
  };
  RETURN_IF_ERROR(gcode->RegisterCommand("SDCARD_LOOP_BEGIN", bind(&SDCardLoop::CmdLoopBegin),
                                         {gcode::Desc("Begins a looped section in the SD file.")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("SDCARD_LOOP_END", bind(&SDCardLoop::CmdLoopEnd),
                                         {gcode::Desc("Ends a looped section in the SD file.")}));
  RETURN_IF_ERROR(gcode->RegisterCommand("SDCARD_LOOP_DESIST", bind(&SDCardLoop::CmdLoopDesist),
                                         {gcode::Desc("Stops iterating the current loop stack.")}));
  return loop;
}

common::Status SDCardLoop::CmdLoopBegin(gcode::GCodeCommand& gcmd) {
  const std::int64_t count = TRY(gcmd.GetIntOpts("COUNT", 0, false, {gcode::Min(0)}));
  auto sd = sdcard_.lock();
  if (!sd || !sd->IsCmdFromSD()) return common::Fail(gcmd.Errorf("Only permitted in SD file."));
  loop_stack_.push_back({count, sd->GetFilePosition()});
  return common::Ok();
}

common::Status SDCardLoop::CmdLoopEnd(gcode::GCodeCommand& gcmd) {
  auto sd = sdcard_.lock();
  if (!sd || !sd->IsCmdFromSD()) return common::Fail(gcmd.Errorf("Only permitted in SD file."));
  if (loop_stack_.empty()) return common::Ok();
  const LoopEntry entry = loop_stack_.back();
  loop_stack_.pop_back();
  if (entry.count == 1) return common::Ok();
  sd->SetFilePosition(entry.position);
  loop_stack_.push_back({entry.count == 0 ? 0 : entry.count - 1, entry.position});
  return common::Ok();
}

common::Status SDCardLoop::CmdLoopDesist(gcode::GCodeCommand& gcmd) {
  auto sd = sdcard_.lock();
  if (sd && sd->IsCmdFromSD()) return common::Fail(gcmd.Errorf("Only permitted outside of a SD file."));
  logging::Infof("Desisting existing SD loops");
  loop_stack_.clear();
  return common::Ok();
}

void Register() {
  printer::RegisterModule("sdcard_loop",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(SDCardLoop::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::sdcard_loop

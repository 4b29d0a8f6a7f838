// The printer object "respond": M118 <text> and RESPOND [TYPE=] [PREFIX=] [MSG=] send
// one line to every G-code output (the terminal and the API subscribers), unchanged
// and unlogged. Both work while the printer is not ready.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::respond {

class HostResponder final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<HostResponder>> New(const configfile::ConfigWrapper& config);

  const std::string& default_prefix() const { return default_prefix_; }

 private:
  explicit HostResponder(configfile::Printer* printer) : printer_(printer) {}
  common::Status CmdM118(gcode::GCodeCommand& gcmd);
  common::Status CmdRespond(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_;
  std::string default_prefix_;
};

// Registers the module "respond".
void Register();

}  // namespace zelto::respond

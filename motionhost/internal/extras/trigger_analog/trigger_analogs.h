// The section [trigger_analog]: TRIGGER_ANALOG_STATUS and the endpoint
// "trigger_analog/status", which report the status of every analog trigger of the
// module's registry. No trigger registers itself there, so both report an empty
// "triggers" object; the section reads no option.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::trigger_analog {

class TriggerAnalogs final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<TriggerAnalogs>> New(const configfile::ConfigWrapper& config);

  // {"triggers": {}}
  value::Value GetStatus(double eventtime) override;
  common::Status CmdTriggerAnalogStatus(gcode::GCodeCommand& gcmd);

 private:
  explicit TriggerAnalogs(printer::Printer* printer) : printer_(printer) {}
  printer::Printer* printer_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "trigger_analog".
void Register();

}  // namespace zelto::trigger_analog

// The sections "fan_generic NAME": a fan set only by G-code, with
// "SET_FAN_SPEED FAN=NAME SPEED=s" behind the queued moves, or following a display
// template ("TEMPLATE=name") whose rendered text is the speed.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/fan/fan.h"
#include "motionhost/internal/extras/output_pin/template_eval.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::fan_generic {

class PrinterFanGeneric final : public configfile::PrinterObject,
                                public configfile::StatusProvider,
                                public std::enable_shared_from_this<PrinterFanGeneric> {
 public:
  static common::Result<std::shared_ptr<PrinterFanGeneric>> New(const configfile::ConfigWrapper& config);

  common::Status CmdSetFanSpeed(gcode::GCodeCommand& gcmd);
  // The template's text callback: the text is the speed; a text that is no number
  // stops the fan.
  void TemplateUpdate(const std::string& text);
  value::Value GetStatus(double eventtime) override { return fan->GetStatus(eventtime); }

 private:
  PrinterFanGeneric() = default;

  fan::FanPtr fan;
  std::string fanName;
  std::shared_ptr<output_pin::TemplateEvaluator> templateEval;
};

// Registers the module "fan_generic" (named sections only).
void Register();

}  // namespace zelto::extras::fan_generic

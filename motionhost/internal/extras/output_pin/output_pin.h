// The "output_pin NAME" sections: one pin driven as a digital output or as a PWM
// output, starting at its configured value, falling back to its shutdown value when
// the microcontroller shuts down, and set with "SET_PIN PIN=NAME VALUE=v" (or a
// display template) at the end of the moves queued before the command.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/extras/output_pin/template_eval.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::output_pin {

inline constexpr const char* kSetPinHelp = "Set the value of an output pin";

class PrinterOutputPin final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public std::enable_shared_from_this<PrinterOutputPin> {
 public:
  // Without a name the pin is named by the second word of the section name.
  static common::Result<std::shared_ptr<PrinterOutputPin>> New(const configfile::ConfigWrapper& config,
                                                               std::optional<std::string> name = std::nullopt);

  common::Status CmdSetPin(gcode::GCodeCommand& gcmd);
  // The request queue's callback.
  RequestAction SetPin(double print_time, double value);
  // The template's text callback: the text is the value to apply.
  void TemplateUpdate(const std::string& text);

  // {"value": the value last applied, as the pin applies it: 0..1 on a PWM pin, 0 or 1
  // on a digital one, whatever a template rendered}
  value::Value GetStatus(double eventtime) override;
  mcu::MCU* GetMcu() const;

 private:
  PrinterOutputPin() = default;

  bool is_pwm_ = false;
  std::shared_ptr<mcu::PWMPin> pwm_pin_;
  std::shared_ptr<mcu::DigitalOutPin> digital_pin_;
  double scale_ = 1.;
  double last_value_ = 0.;
  double shutdown_value_ = 0.;
  std::shared_ptr<GCodeRequestQueue> gcrq_;
  std::shared_ptr<TemplateEvaluator> template_eval_;
};

// Registers the module "output_pin" (named sections only).
void Register();

}  // namespace zelto::extras::output_pin

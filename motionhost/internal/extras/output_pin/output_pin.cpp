/*
 * Drives one pin from G-code values or from a display template. CmdSetPin scales a value and
 * queues it, or hands a template to the evaluator, whose text comes back through TemplateUpdate;
 * both routes go through the request queue, which calls SetPin to change the hardware. last_value_
 * is shared by SetPin, which uses it to drop repeats, and by GetStatus. Internally values are
 * fractions of scale_, not the units of the configuration.
 */
#include "motionhost/internal/extras/output_pin/output_pin.h"

#include <algorithm>

#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::output_pin {

namespace oc = output_common;
using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

common::Result<std::shared_ptr<PrinterOutputPin>> PrinterOutputPin::New(const configfile::ConfigWrapper& config,
                                                                        std::optional<std::string> name) {
  configfile::Printer& printer = *config.GetPrinter();
  pins::PrinterPins* pins = TRY(oc::LookupPins(printer));
  std::shared_ptr<PrinterOutputPin> p(new PrinterOutputPin());
  p->is_pwm_ = TRY(config.GetBoolean("pwm", Default(false)));
  const std::string pin_desc = TRY(config.Get("pin"));
  if (p->is_pwm_) {
    p->pwm_pin_ = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(pins->SetupPin("pwm", pin_desc)));
    if (!p->pwm_pin_) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
    const double cycle_time = TRY(config.GetFloat("cycle_time", Default(0.100), Above(0.), Max(3.)));
    const bool hardware_pwm = TRY(config.GetBoolean("hardware_pwm", Default(false)));
    p->pwm_pin_->SetupCycleTime(cycle_time, hardware_pwm);
    // Must be read before the start and shutdown values, which are limited and divided by it: with
    // scale 255 a value of 51 is stored as 0.2. A digital pin keeps scale 1.
    p->scale_ = TRY(config.GetFloat("scale", Default(1.), Above(0.)));
    p->pwm_pin_->SetupMaxDuration(0.);
  } else {
    p->digital_pin_ = std::dynamic_pointer_cast<mcu::DigitalOutPin>(TRY(pins->SetupPin("digital_out", pin_desc)));
    if (!p->digital_pin_) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
    p->digital_pin_->SetupMaxDuration(0.);
  }
  p->last_value_ = TRY(config.GetFloat("value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  p->shutdown_value_ = TRY(config.GetFloat("shutdown_value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  if (p->is_pwm_) {
    p->pwm_pin_->SetupStartValue(p->last_value_, p->shutdown_value_);
  } else {
    // Anything but 0 counts as on, so a digital pin configured with value 0.3 starts high.
    p->digital_pin_->SetupStartValue(p->last_value_ != 0., p->shutdown_value_ != 0.);
  }
  std::weak_ptr<PrinterOutputPin> weak = p;
  // The pin object must exist by now, because GetMcu dereferences it. Requests that arrive after
  // the owner is gone are discarded.
  p->gcrq_ = TRY(GCodeRequestQueue::New(config, p->GetMcu(), [weak](double print_time, double value) {
    auto self = weak.lock();
    return self ? self->SetPin(print_time, value) : RequestAction{std::string(kDiscard), 0.};
  }));
  p->template_eval_ = LookupTemplateEval(config);
  const std::string pin_name = name ? *name : oc::SectionSecondWord(config.GetName());
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(printer));
  RETURN_IF_ERROR(oc::RegisterMux(*gcode, "SET_PIN", "PIN", pin_name, p, &PrinterOutputPin::CmdSetPin, kSetPinHelp));
  return p;
}

mcu::MCU* PrinterOutputPin::GetMcu() const {
  return is_pwm_ ? pwm_pin_->GetMcu() : digital_pin_->GetMcu();
}

common::Status PrinterOutputPin::CmdSetPin(gcode::GCodeCommand& gcmd) {
  const bool has_value = gcmd.GetOptional("VALUE").has_value();
  const double value = TRY(gcmd.GetFloatDefault("VALUE", 0., {gcode::Min(0.), gcode::Max(scale_)}));
  const std::optional<std::string> template_name = gcmd.GetOptional("TEMPLATE");
  // Equal flags mean that both parameters were given or neither was, and both cases are refused.
  // The presence of VALUE is tested separately because its default of 0 looks like a real value.
  if (has_value == template_name.has_value()) {
    return common::Fail(errors::NewCommandError("SET_PIN command must specify VALUE or TEMPLATE"));
  }
  if (template_name) {
    // Without an evaluator no template can be found, so any name is reported as unknown.
    if (!template_eval_) {
      return common::Fail(errors::NewCommandError("Unknown display_template '%s'", *template_name));
    }
    std::weak_ptr<PrinterOutputPin> weak = weak_from_this();
    return template_eval_->SetTemplate(
        this, gcmd,
        [weak](const std::string& text) {
          if (auto self = weak.lock()) self->TemplateUpdate(text);
        },
        nullptr);
  }
  const double x = value / scale_;
  // The range check above still lets fractions through, so a digital pin refuses VALUE=0.5 here.
  if (!is_pwm_ && x != 0. && x != 1.) return common::Fail(errors::NewCommandError("Invalid pin value"));
  return gcrq_->QueueGCodeRequest(x);
}

RequestAction PrinterOutputPin::SetPin(double print_time, double value) {
  // A value equal to the last one sends nothing to the pin. As last_value_ begins as the start
  // value, this also covers a first request that repeats it.
  if (value == last_value_) return RequestAction{std::string(kDiscard), 0.};
  // Kept unclamped, so repeats are judged on the requested value: on a digital pin 2 followed by 1
  // sets the pin twice, although both mean on.
  last_value_ = value;
  if (is_pwm_) {
    pwm_pin_->SetPWM(print_time, value);
  } else {
    digital_pin_->SetDigital(print_time, value != 0.);
  }
  return {};
}

void PrinterOutputPin::TemplateUpdate(const std::string& text) {
  // The rendered value is applied as it stands: a template speaks in output units.
  double value = 0.;
  if (auto parsed = gcode::ParseFloatText(gcode::TrimSpace(text))) {
    value = *parsed;
  } else {
    // Text that isn't a number is logged and value stays 0, so a failed render requests 0 instead
    // of leaving the pin at its previous value.
    logging::Exceptionf("output_pin template render error");
  }
  gcrq_->SendAsyncRequest(value);
}

value::Value PrinterOutputPin::GetStatus(double) {
  // A template's value reaches the pin unchecked, and the pin applies what it can: a
  // duty of 0..1, or on for anything but 0. The status tells what is in force.
  if (!is_pwm_) return oc::ValueStatus(last_value_ != 0. ? 1. : 0.);
  // A template value of 1.7 is reported as 1 and one of -0.2 as 0; on a digital pin, handled
  // above, both read as 1.
  return oc::ValueStatus(std::clamp(last_value_, 0., 1.));
}

void Register() {
  printer::RegisterModule("output_pin", printer::Module{nullptr, oc::Loader([](const configfile::ConfigWrapper& config) {
                                                          // No name is passed, so the SET_PIN key comes from
                                                          // the section name.
                                                          return PrinterOutputPin::New(config);
                                                        })});
}

}  // namespace zelto::extras::output_pin

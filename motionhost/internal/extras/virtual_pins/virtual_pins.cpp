/*
 * Creates pins that exist only in host memory and hands them out through the chip's SetupPin. The
 * first request for a name builds the pin, and Init ties it to the main microcontroller and
 * registers its command handler; from then on that handler, the output setters, the endstop query
 * and the status share one value field. Work that must wait for the connect event runs from event
 * handlers: the chip calls the collected config callbacks, and an analog pin starts its report
 * timer. Those handlers and the timer hold weak pointers, so they do not keep the objects alive.
 */
#include "motionhost/internal/extras/virtual_pins/virtual_pins.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::extras::virtual_pins {

namespace oc = output_common;

common::Status VirtualPin::Init(VirtualPins& chip, const pins::PinParams& params) {
  chip_ = &chip;
  name_ = params.Pin;
  pullup_ = params.Pullup;
  invert_ = params.Invert;
  // The pull-up doubles as the first reading: "^virtual_pin:x" starts at 1, a plain pin at 0.
  // pullup_ is an int, so the value starts as a number, not a boolean.
  value_ = pullup_;
  configfile::Printer& printer = *chip.GetPrinter();
  auto mcu_obj = TRY(printer.LookupObject("mcu"));
  real_mcu_ = dynamic_cast<mcu::MCU*>(mcu_obj.get());
  if (real_mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(printer));
  return gcode->RegisterMuxCommand(
      "SET_VIRTUAL_PIN", "PIN", name_, [this](gcode::GCodeCommand& gcmd) { return CmdSetVirtualPin(gcmd); },
      "Set the value of an output pin");
}

value::Value VirtualPin::GetPinStatus() const { return value::Value(value::Map{{"value", value_}, {"type", Kind()}}); }

double VirtualPin::ValueFloat() const {
  if (value_.IsBool()) return value_.AsBool() ? 1. : 0.;
  if (value_.IsNumber()) return value_.AsNumber();
  return 0.;
}

common::Status VirtualPin::CmdSetVirtualPin(gcode::GCodeCommand& gcmd) {
  // A refused value returns before the assignment and leaves the old one. An accepted one is
  // stored as a float even on a digital pin.
  value_ = TRY(gcmd.GetFloatOpts("VALUE", 0., false, {gcode::Min(0.), gcode::Max(1.)}));
  return common::Ok();
}

common::Status AdcVirtualPin::Init(VirtualPins& chip, const pins::PinParams& params) {
  RETURN_IF_ERROR(VirtualPin::Init(chip, params));
  // Needs a shared owner that already exists when Init runs; Make provides it.
  std::weak_ptr<AdcVirtualPin> weak = weak_from_this();
  chip.GetPrinter()->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) {
      reactor::Reactor* reactor = self->chip_->GetPrinter()->GetReactor();
      self->timer_ = reactor->RegisterTimer(
          [weak](double eventtime) {
            auto pin = weak.lock();
            return pin ? pin->RaiseCallback(eventtime) : reactor::kNever;
          },
          reactor->Monotonic() + kAdcReportTime);
    }
    return stepper::EventResult(common::Ok());
  });
  return common::Ok();
}

double AdcVirtualPin::RaiseCallback(double eventtime) {
  // Maps 0..1 linearly onto the sample range: with 0.2..0.8, a value of 0.5 gives 0.2 + 0.5 * 0.6
  // = 0.5. Until SetupADCSample is called both limits are 0, and so is the sample.
  last_value_ = mcu::ADCSample{eventtime, min_sample_ + ValueFloat() * (max_sample_ - min_sample_)};
  if (callback_) callback_({last_value_});
  return eventtime + kAdcReportTime;
}

reactor::CompletionPtr EndstopVirtualPin::HomeStart(double, double, int, double, bool) {
  reactor::CompletionPtr c = chip_->GetPrinter()->GetReactor()->NewCompletion();
  c->Complete(value::Value(true));
  return c;
}

common::Result<std::shared_ptr<VirtualPins>> VirtualPins::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer));
  std::shared_ptr<VirtualPins> chip(new VirtualPins(printer));
  // A second chip fails here on the duplicate name, before its connect handler is registered.
  RETURN_IF_ERROR(pins->RegisterChip(kChipName, chip.get()));
  std::weak_ptr<VirtualPins> weak = chip;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) {
      for (auto& cb : self->config_callbacks_) cb();
    }
    return stepper::EventResult(common::Ok());
  });
  return chip;
}

namespace {

// Takes both pointers while the concrete type is known, because VirtualPin does not derive from
// PinObject.
template <typename T>
std::pair<pins::PinObjectPtr, VirtualPin*> Make() {
  auto pin = std::make_shared<T>();
  return {pin, pin.get()};
}

}  // namespace

common::Result<pins::PinObjectPtr> VirtualPins::SetupPin(const std::string& pin_type, const pins::PinParams& params) {
  if (auto it = pins_.find(params.Pin); it != pins_.end()) return it->second;
  std::pair<pins::PinObjectPtr, VirtualPin*> made;
  if (pin_type == "digital_out") {
    made = Make<DigitalOutVirtualPin>();
  } else if (pin_type == "pwm") {
    made = Make<PwmVirtualPin>();
  } else if (pin_type == "adc") {
    made = Make<AdcVirtualPin>();
  } else if (pin_type == "endstop") {
    made = Make<EndstopVirtualPin>();
  } else {
    return common::Fail(pins::NewPinError("unable to create virtual pin of type %s", pin_type));
  }
  // Init comes before the two map entries, so a pin that fails to initialise is not stored.
  RETURN_IF_ERROR(made.second->Init(*this, params));
  pins_[params.Pin] = made.first;
  views_[params.Pin] = made.second;
  return made.first;
}

value::Value VirtualPins::GetStatus(double) {
  value::Map pins;
  for (const auto& [name, pin] : views_) pins.Set(name, pin->GetPinStatus());
  return value::Value(value::Map{{"pins", value::Value(std::move(pins))}});
}

void Register() {
  printer::RegisterModule("virtual_pins", printer::Module{oc::Loader(VirtualPins::New), nullptr});
}

}  // namespace zelto::extras::virtual_pins

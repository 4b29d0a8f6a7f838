#include "motionhost/internal/extras/multi_pin/multi_pin.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::multi_pin {

namespace oc = output_common;

common::Result<std::shared_ptr<PrinterMultiPin>> PrinterMultiPin::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer));
  std::shared_ptr<PrinterMultiPin> group(new PrinterMultiPin(printer));
  // Only the first section becomes the chip; it passes the other groups on.
  if (!pins->GetPinResolver("multi_pin")) RETURN_IF_ERROR(pins->RegisterChip("multi_pin", group.get()));
  group->pin_list_ = TRY(config.GetList("pins"));
  // A group without members has no microcontroller to time its outputs by.
  if (group->pin_list_.empty()) {
    return common::Fail(
        errors::NewConfigError("Option 'pins' in section '%s' must name at least one pin", config.GetName()));
  }
  return group;
}

common::Result<pins::PinObjectPtr> PrinterMultiPin::SetupPin(const std::string& pin_type,
                                                             const pins::PinParams& params) {
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer_));
  configfile::ObjectPtr obj = printer_->LookupObjectDefault("multi_pin " + params.Pin, nullptr);
  if (!obj) return common::Fail(pins::NewPinError("multi_pin %s not configured", params.Pin));
  if (obj.get() != this) {
    if (auto* other = dynamic_cast<pins::Chip*>(obj.get())) return other->SetupPin(pin_type, params);
    return common::Fail(errors::NewConfigError("Internal error: multi_pin object has wrong type"));
  }
  if (!pin_type_.empty()) return common::Fail(pins::NewPinError("Can't setup multi_pin %s twice", params.Pin));
  pin_type_ = pin_type;
  const std::string prefix = params.Invert ? "!" : "";
  for (const std::string& desc : pin_list_) mcu_pins_.push_back(TRY(pins->SetupPin(pin_type, prefix + desc)));
  if (pin_type == "pwm") return pins::PinObjectPtr(std::make_shared<PwmMultiPin>(shared_from_this()));
  return pins::PinObjectPtr(std::make_shared<DigitalMultiPin>(shared_from_this()));
}

namespace {

template <typename T, typename F>
void Each(const std::vector<pins::PinObjectPtr>& members, F&& f) {
  for (const auto& m : members) {
    if (auto* p = dynamic_cast<T*>(m.get())) f(*p);
  }
}

}  // namespace

void PrinterMultiPin::SetDigital(double print_time, bool value) {
  Each<mcu::DigitalOutPin>(mcu_pins_, [&](mcu::DigitalOutPin& p) { p.SetDigital(print_time, value); });
}

void PrinterMultiPin::SetPWM(double print_time, double value) {
  Each<mcu::PWMPin>(mcu_pins_, [&](mcu::PWMPin& p) { p.SetPWM(print_time, value); });
}

void PrinterMultiPin::SetupCycleTime(double cycle_time, bool hardware_pwm) {
  Each<mcu::PWMPin>(mcu_pins_, [&](mcu::PWMPin& p) { p.SetupCycleTime(cycle_time, hardware_pwm); });
}

void PrinterMultiPin::SetupMaxDuration(double max_duration) {
  Each<mcu::PWMPin>(mcu_pins_, [&](mcu::PWMPin& p) { p.SetupMaxDuration(max_duration); });
  Each<mcu::DigitalOutPin>(mcu_pins_, [&](mcu::DigitalOutPin& p) { p.SetupMaxDuration(max_duration); });
}

void PrinterMultiPin::SetupStartValuePWM(double start, double shutdown) {
  Each<mcu::PWMPin>(mcu_pins_, [&](mcu::PWMPin& p) { p.SetupStartValue(start, shutdown); });
}

void PrinterMultiPin::SetupStartValueDigital(bool start, bool shutdown) {
  Each<mcu::DigitalOutPin>(mcu_pins_, [&](mcu::DigitalOutPin& p) { p.SetupStartValue(start, shutdown); });
}

void PrinterMultiPin::SetupStartValue(double start, double shutdown) {
  if (pin_type_ == "pwm") {
    SetupStartValuePWM(start, shutdown);
  } else {
    SetupStartValueDigital(start != 0., shutdown != 0.);
  }
}

mcu::MCU* PrinterMultiPin::GetMcu() const {
  return mcu_pins_.empty() ? nullptr : oc::McuOfPin(mcu_pins_.front().get());
}

double PrinterMultiPin::NextAlignedPrintTime(double print_time, double) const { return print_time; }

std::string PrinterMultiPin::String() const {
  return common::Sprintf("multi_pin(%s, %d pins)", pin_type_, mcu_pins_.size());
}

void Register() { printer::RegisterModule("multi_pin", printer::Module{nullptr, oc::Loader(PrinterMultiPin::New)}); }

}  // namespace zelto::extras::multi_pin

#include "motionhost/internal/extras/static_pwm_clock/static_pwm_clock.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::static_pwm_clock {

using configfile::Above;
using configfile::Default;
using configfile::Max;

common::Result<std::shared_ptr<PrinterClockOutputPin>> PrinterClockOutputPin::New(
    const configfile::ConfigWrapper& config) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*config.GetPrinter()));
  std::shared_ptr<PrinterClockOutputPin> p(new PrinterClockOutputPin());
  p->name_ = config.GetName();
  p->mcu_pin_ = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(pins->SetupPin("pwm", TRY(config.Get("pin")))));
  if (!p->mcu_pin_) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
  p->mcu_ = p->mcu_pin_->GetMcu();
  if (p->mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip is not an mcu"));
  p->frequency_ = TRY(config.GetFloat("frequency", Default(100.), Above(kMinFrequency), Max(kMaxFrequency)));
  p->mcu_pin_->SetupCycleTime(1. / p->frequency_, true);
  p->mcu_pin_->SetupMaxDuration(0.);
  p->mcu_pin_->SetupStartValue(0.5, 0.5);
  output_common::RegisterConfigCallback(*p->mcu_, p, &PrinterClockOutputPin::BuildConfig);
  return p;
}

common::Result<bool> CheckFrequency(const std::string& section, std::uint64_t mcu_freq, double frequency) {
  const auto ticks = static_cast<std::uint64_t>(static_cast<double>(mcu_freq) / frequency);
  const auto produced = static_cast<std::uint64_t>(frequency * static_cast<double>(ticks));
  if (produced != mcu_freq) {
    return common::Fail(errors::NewConfigError(
        "\n            # Frequency output must be without remainder, %d != %d\n            [%s]\n"
        "            frequency = %f\n            ",
        mcu_freq, produced, section, frequency));
  }
  if (ticks < 1) return false;
  const double duty = static_cast<double>(ticks / 2) / static_cast<double>(ticks);
  return duty < 0.4;
}

common::Status PrinterClockOutputPin::BuildConfig() {
  const auto mcu_freq = static_cast<std::uint64_t>(mcu_->McuFreq());
  if (TRY(CheckFrequency(name_, mcu_freq, frequency_))) logging::Warningf("[%s] pulse width < 40%%", name_);
  return common::Ok();
}

void Register() {
  printer::RegisterModule("static_pwm_clock",
                          printer::Module{nullptr, output_common::Loader(PrinterClockOutputPin::New)});
}

}  // namespace zelto::extras::static_pwm_clock

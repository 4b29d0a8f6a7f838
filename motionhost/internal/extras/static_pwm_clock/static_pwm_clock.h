// The "static_pwm_clock NAME" sections: one pin that outputs a continuous square wave
// of the configured frequency with hardware PWM at half duty, a clock signal for a
// device. The microcontroller's configuration refuses a frequency that does not divide
// its clock exactly, and warns when the integer period gives less than 40 % duty.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::static_pwm_clock {

// The lowest frequency the option accepts is above 10/3 Hz.
inline constexpr double kMinFrequency = 10. / 3.;
inline constexpr double kMaxFrequency = 520000000.;

class PrinterClockOutputPin final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<PrinterClockOutputPin>> New(const configfile::ConfigWrapper& config);

  // The configuration callback: the remainder check and the duty warning.
  common::Status BuildConfig();

 private:
  PrinterClockOutputPin() = default;

  std::string name_;
  std::shared_ptr<mcu::PWMPin> mcu_pin_;
  mcu::MCU* mcu_ = nullptr;
  double frequency_ = 0.;
};

// The check of BuildConfig for a clock of `mcu_freq` ticks a second: the error, and
// whether the duty warning applies.
common::Result<bool> CheckFrequency(const std::string& section, std::uint64_t mcu_freq, double frequency);

// Registers the module "static_pwm_clock" (named sections only).
void Register();

}  // namespace zelto::extras::static_pwm_clock

// The "multi_pin NAME" sections: a group of output pins that act as one. A pin
// "multi_pin:NAME" stands for the group: every operation on it goes to each member pin
// in list order, with the same print time and value. The first multi_pin section is
// the pin chip "multi_pin" and hands the requests for other groups to their sections.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::multi_pin {

class PrinterMultiPin final : public configfile::PrinterObject,
                              public pins::Chip,
                              public std::enable_shared_from_this<PrinterMultiPin> {
 public:
  static common::Result<std::shared_ptr<PrinterMultiPin>> New(const configfile::ConfigWrapper& config);

  // pins::Chip: sets the group up once with the requested type (each member booked and
  // set up through the pin registry, inverted when the group pin is) and returns its
  // PWM view for "pwm", its digital view for any other type.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  void SetDigital(double print_time, bool value);
  void SetPWM(double print_time, double value);
  void SetupCycleTime(double cycle_time, bool hardware_pwm);
  void SetupMaxDuration(double max_duration);
  // PWM members get the values as they are for a "pwm" group; otherwise digital
  // members get whether each is non-zero.
  void SetupStartValue(double start, double shutdown);
  void SetupStartValuePWM(double start, double shutdown);
  void SetupStartValueDigital(bool start, bool shutdown);
  // The first member's microcontroller.
  mcu::MCU* GetMcu() const;
  // The group has no common cycle grid: the time is returned as it is.
  double NextAlignedPrintTime(double print_time, double allowance) const;
  // "multi_pin(TYPE, N pins)"
  std::string String() const;

  const std::vector<std::string>& PinList() const { return pin_list_; }

 private:
  explicit PrinterMultiPin(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  std::string pin_type_;
  std::vector<std::string> pin_list_;
  std::vector<pins::PinObjectPtr> mcu_pins_;
};

// The group pin as a PWM output.
class PwmMultiPin final : public mcu::PWMPin {
 public:
  explicit PwmMultiPin(std::shared_ptr<PrinterMultiPin> group) : group_(std::move(group)) {}
  mcu::MCU* GetMcu() const override { return group_->GetMcu(); }
  void SetupMaxDuration(double d) override { group_->SetupMaxDuration(d); }
  void SetupCycleTime(double c, bool hw) override { group_->SetupCycleTime(c, hw); }
  void SetupStartValue(double s, double sd) override { group_->SetupStartValuePWM(s, sd); }
  void SetPWM(double t, double v) override { group_->SetPWM(t, v); }
  double NextAlignedPrintTime(double t, double allowance) const { return group_->NextAlignedPrintTime(t, allowance); }
  const PrinterMultiPin& Group() const { return *group_; }

 private:
  std::shared_ptr<PrinterMultiPin> group_;
};

// The group pin as a digital output.
class DigitalMultiPin final : public mcu::DigitalOutPin {
 public:
  explicit DigitalMultiPin(std::shared_ptr<PrinterMultiPin> group) : group_(std::move(group)) {}
  mcu::MCU* GetMcu() const override { return group_->GetMcu(); }
  void SetupMaxDuration(double d) override { group_->SetupMaxDuration(d); }
  void SetupStartValue(bool s, bool sd) override { group_->SetupStartValueDigital(s, sd); }
  void SetDigital(double t, bool v) override { group_->SetDigital(t, v); }
  const PrinterMultiPin& Group() const { return *group_; }

 private:
  std::shared_ptr<PrinterMultiPin> group_;
};

// Registers the module "multi_pin" (named sections only).
void Register();

}  // namespace zelto::extras::multi_pin

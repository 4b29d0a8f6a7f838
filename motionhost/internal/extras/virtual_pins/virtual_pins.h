// The "[virtual_pins]" section: a pin chip "virtual_pin" that exists only in the host.
// A pin "virtual_pin:NAME" can stand wherever a digital output, a PWM output, an
// analog input or an endstop is expected; it drives nothing and keeps one value that
// the status reports and SET_VIRTUAL_PIN sets. An endstop pin ends every homing move
// at once as triggered (the printer server gives some Z steppers such an endstop).
// Each pin names the main microcontroller as its own, so timing and queues run there.
//
// Everything runs on the reactor thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::virtual_pins {

inline constexpr const char* kChipName = "virtual_pin";
// How often an analog pin reports its value.
inline constexpr double kAdcReportTime = 2.0;

class VirtualPins;

// What every kind of virtual pin shares.
class VirtualPin {
 public:
  virtual ~VirtualPin() = default;
  // Binds the pin to its chip and the main microcontroller and registers its
  // SET_VIRTUAL_PIN handler.
  virtual common::Status Init(VirtualPins& chip, const pins::PinParams& params);
  // {"value": the value in its current type, "type": the kind}
  value::Value GetPinStatus() const;
  virtual const char* Kind() const = 0;
  common::Status CmdSetVirtualPin(gcode::GCodeCommand& gcmd);
  // The value as a number: an integer or a boolean converted, a float unchanged.
  double ValueFloat() const;

 protected:
  VirtualPins* chip_ = nullptr;
  mcu::MCU* real_mcu_ = nullptr;
  std::string name_;
  int pullup_ = 0;
  int invert_ = 0;  // kept, never applied
  value::Value value_;
};

class DigitalOutVirtualPin final : public VirtualPin, public mcu::DigitalOutPin {
 public:
  const char* Kind() const override { return "digital_out"; }
  mcu::MCU* GetMcu() const override { return real_mcu_; }
  void SetupMaxDuration(double) override {}
  void SetupStartValue(bool start, bool) override { value_ = start; }
  void SetDigital(double, bool v) override { value_ = v; }
};

class PwmVirtualPin final : public VirtualPin, public mcu::PWMPin {
 public:
  const char* Kind() const override { return "pwm"; }
  mcu::MCU* GetMcu() const override { return real_mcu_; }
  void SetupMaxDuration(double) override {}
  void SetupCycleTime(double, bool) override {}
  void SetupStartValue(double start, double) override { value_ = start; }
  void SetPWM(double, double v) override { value_ = v; }
};

class AdcVirtualPin final : public VirtualPin, public mcu::ADCPin, public std::enable_shared_from_this<AdcVirtualPin> {
 public:
  // Also starts the pin's report timer at "zelto:connect".
  common::Status Init(VirtualPins& chip, const pins::PinParams& params) override;
  const char* Kind() const override { return "adc"; }
  mcu::MCU* GetMcu() const override { return real_mcu_; }
  void SetupADCSample(double, double, int, int, double minval, double maxval, int) override {
    min_sample_ = minval;
    max_sample_ = maxval;
  }
  void SetupADCCallback(mcu::ADCCallback callback) override { callback_ = std::move(callback); }
  mcu::ADCSample GetLastValue() const override { return last_value_; }
  // One report at `eventtime` (a reactor time); the next one kAdcReportTime later.
  double RaiseCallback(double eventtime);

 private:
  mcu::ADCCallback callback_;
  double min_sample_ = 0., max_sample_ = 0.;
  mcu::ADCSample last_value_;
  reactor::TimerPtr timer_;
};

class EndstopVirtualPin final : public VirtualPin, public mcu::Endstop {
 public:
  const char* Kind() const override { return "endstop"; }
  mcu::MCU* GetMcu() const override { return real_mcu_; }
  void AddStepper(const mcu::StepperPtr& s) override { steppers_.push_back(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return steppers_; }
  void SetDeferredRetract(bool) override {}
  // A completion that is already done.
  reactor::CompletionPtr HomeStart(double, double, int, double, bool) override;
  // Always triggered, at print time 1.0.
  double HomeWait(double) override { return 1.0; }
  int QueryEndstop(double) override { return ValueFloat() != 0. ? 1 : 0; }

 private:
  std::vector<mcu::StepperPtr> steppers_;
};

class VirtualPins final : public configfile::PrinterObject, public configfile::StatusProvider, public pins::Chip {
 public:
  static common::Result<std::shared_ptr<VirtualPins>> New(const configfile::ConfigWrapper& config);

  // pins::Chip: the pin of that name (the same object whatever type a second user asks
  // for), or a new one of the type; "unable to create virtual pin of type %s" for a
  // type it has no kind for.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  // What code that treats the chip as a microcontroller may call.
  int CreateOid() { return oid_count_++; }
  void RegisterConfigCallback(std::function<void()> callback) { config_callbacks_.push_back(std::move(callback)); }
  void AddConfigCmd(const std::string&, bool = false, bool = false) {}
  std::uint64_t GetQuerySlot(int) const { return 0; }
  std::uint64_t SecondsToClock(double) const { return 0; }
  std::uint64_t PrintTimeToClock(double) const { return 0; }
  double EstimatedPrintTime(double) const { return 0.; }
  void RequestMoveQueueSlot() {}
  configfile::Printer* GetPrinter() const { return printer_; }

  // {"pins": {name: pin status}}
  value::Value GetStatus(double eventtime) override;

 private:
  explicit VirtualPins(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  std::map<std::string, pins::PinObjectPtr> pins_;
  std::map<std::string, VirtualPin*> views_;
  int oid_count_ = 0;
  std::vector<std::function<void()>> config_callbacks_;
};

// Registers the module "virtual_pins" (the one-word section only).
void Register();

}  // namespace zelto::extras::virtual_pins

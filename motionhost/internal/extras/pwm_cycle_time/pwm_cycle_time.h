// The "pwm_cycle_time NAME" sections: a software-PWM output whose cycle time, not only
// its duty, can change at run time: "SET_PIN PIN=NAME VALUE=v [CYCLE_TIME=c]". A
// change takes effect at the end of the moves queued before the command, at least
// the microcontroller's minimum schedule time after the previous one, and goes to the
// microcontroller as clock-stamped commands on the pin's own command queue. Without
// CYCLE_TIME the configured cycle time applies again.
//
// Everything runs on the reactor thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::extras::pwm_cycle_time {

class MCUPWMCycle final : public std::enable_shared_from_this<MCUPWMCycle> {
 public:
  // Values are 0..1 in the user's logic; an inverted pin stores them inverted.
  static common::Result<std::shared_ptr<MCUPWMCycle>> New(const pins::PinParams& params, double cycle_time,
                                                          double start_value, double shutdown_value);

  mcu::MCU* GetMcu() const { return mcu_; }
  // The configuration callback.
  common::Status BuildConfig();
  // Sends the cycle (when it changes) and the on-time for `print_time`; "PWM cycle time
  // too large" (nothing sent) for a cycle beyond 31 bits of ticks.
  common::Status SetPWM(double print_time, double value, double cycle_time);

 private:
  MCUPWMCycle() = default;

  mcu::MCU* mcu_ = nullptr;
  double cycle_time_ = 0.;
  int oid_ = 0;
  std::string pin_;
  bool invert_ = false;
  double start_value_ = 0., shutdown_value_ = 0.;
  std::uint64_t last_clock_ = 0;
  std::uint64_t cycle_ticks_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> set_cmd_;
  std::shared_ptr<serialhdl::CommandWrapper> set_cycle_ticks_;
};

class PrinterOutputPWMCycle final : public configfile::PrinterObject,
                                    public configfile::StatusProvider,
                                    public std::enable_shared_from_this<PrinterOutputPWMCycle> {
 public:
  static common::Result<std::shared_ptr<PrinterOutputPWMCycle>> New(const configfile::ConfigWrapper& config);

  common::Status CmdSetPin(gcode::GCodeCommand& gcmd);
  // Applies (value, cycle time) at the move boundary T; nothing when both are in force.
  common::Status SetPin(double print_time, double value, double cycle_time);
  // {"value": the value last applied}
  value::Value GetStatus(double eventtime) override;

 private:
  PrinterOutputPWMCycle() = default;

  configfile::Printer* printer_ = nullptr;
  double last_print_time_ = 0.;
  double scale_ = 1.;
  double last_value_ = 0.;
  double shutdown_value_ = 0.;
  std::shared_ptr<MCUPWMCycle> mcu_pin_;
  double last_cycle_time_ = 0.;
  double default_cycle_time_ = 0.;
};

// Registers the module "pwm_cycle_time" (named sections only).
void Register();

}  // namespace zelto::extras::pwm_cycle_time

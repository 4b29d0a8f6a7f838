// The "pwm_tool NAME" sections: an output whose changes travel with the step data of
// its microcontroller (a laser, a spindle): each "SET_PIN PIN=NAME VALUE=v" is queued on
// a sync emitter of motion queuing at the exact clock of the move boundary where it
// stands, so it takes effect exactly there. With `maximum_mcu_duration` the host
// re-sends a value that differs from the shutdown value once per that duration for
// as long as it stands, so the microcontroller's watchdog sees the host is alive.
//
// Everything runs on the reactor thread; the sync emitter hands the messages to the
// step-generation side of motion queuing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::pwm_tool {

class MCUQueuedPWM final : public std::enable_shared_from_this<MCUQueuedPWM> {
 public:
  // The pin's chip must be a microcontroller.
  static common::Result<std::shared_ptr<MCUQueuedPWM>> New(const configfile::ConfigWrapper& config,
                                                           const pins::PinParams& params);

  mcu::MCU* GetMcu() const { return mcu_; }
  void SetupMaxDuration(double max_duration) { max_duration_ = max_duration; }
  void SetupCycleTime(double cycle_time, bool hardware_pwm) {
    cycle_time_ = cycle_time;
    hardware_pwm_ = hardware_pwm;
  }
  // Values 0..1 in the user's logic, stored clamped and, on an inverted pin, inverted.
  void SetupStartValue(double start, double shutdown);
  // The configuration callback.
  common::Status BuildConfig();
  // Queues a change at the clock of `print_time` (never before the previous change).
  void SetPWM(double print_time, double value);
  // Motion queuing's flush function: the refreshes of a standing value up to the flush.
  void FlushNotification(double flush_time, double step_gen_time);

 private:
  MCUQueuedPWM() = default;
  common::Status HandleConnect();
  void SendUpdate(std::uint64_t clock, std::uint32_t raw);
  void SendIntermediate(std::uint64_t clock);

  mcu::MCU* mcu_ = nullptr;
  configfile::Printer* printer_ = nullptr;
  bool hardware_pwm_ = false;
  double cycle_time_ = 0.1;
  double max_duration_ = 2.;
  int oid_ = 0;
  std::shared_ptr<motion_queuing::PrinterMotionQueuing> motion_queuing_;
  chelper::SyncEmitter sync_emitter_;
  std::string pin_;
  int invert_ = 0;
  double start_value_ = 0., shutdown_value_ = 0.;
  std::uint64_t last_clock_ = 0;
  std::uint32_t last_value_ = 0;
  std::uint32_t default_value_ = 0;
  std::uint64_t duration_ticks_ = 0;
  double pwm_max_ = 0.;
  std::uint32_t set_cmd_tag_ = 0;
};

class PrinterOutputPin final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public std::enable_shared_from_this<PrinterOutputPin> {
 public:
  static common::Result<std::shared_ptr<PrinterOutputPin>> New(const configfile::ConfigWrapper& config);

  common::Status CmdSetPin(gcode::GCodeCommand& gcmd);
  // Applies the value at the move boundary T (never before the previous change).
  void SetPin(double print_time, double value);
  // {"value": the value last applied, 0..1}
  value::Value GetStatus(double eventtime) override;

 private:
  PrinterOutputPin() = default;

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<MCUQueuedPWM> mcu_pin_;
  double scale_ = 1.;
  double last_print_time_ = 0.;
  double last_value_ = 0.;
  double shutdown_value_ = 0.;
};

// Registers the module "pwm_tool" (named sections only).
void Register();

}  // namespace zelto::extras::pwm_tool

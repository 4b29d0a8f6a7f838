// The fan motor that every fan kind owns, and the part-cooling fan "[fan]" with M106 and
// M107. A Fan turns a requested speed (0..1) into a PWM value: below `off_below` it is
// off, the value is scaled by `max_power`, and a start from standstill (or a jump of
// more than half the range) runs the motor at full power for `kick_start_time` first.
// Every change goes through the fan's own request queue, either behind the queued moves
// (G-code commands) or outside the move stream (timers, sensors, API calls).
//
// Threads: requests, queue callbacks, events and status reads run on the reactor; the
// fan holds no lock. The tachometer's frequency is written on a microcontroller's
// receive thread and read atomically.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::fan {

// The pulses per second a tachometer measures; safe to call on any thread.
using FrequencyGetter = std::function<double()>;

// (printer, pin, sample time, poll time) -> the measured frequency. Filled by the
// program's start-up code with the pulse counter's frequency counter; while empty no
// tachometer can be built.
inline std::function<common::Result<FrequencyGetter>(configfile::Printer&, const std::string& pin,
                                                     double sample_time, double poll_time)>
    FrequencyCounterFactory;

class FanTachometer {
 public:
  // Reads `tachometer_pin` and, when it is given, `tachometer_ppr` and
  // `tachometer_poll_interval`.
  static common::Result<FanTachometer> New(const configfile::ConfigWrapper& config);
  // {"rpm": frequency × 30 / ppr, or null without a tachometer}
  value::Value GetStatus(double eventtime) const;

 private:
  FrequencyGetter freqCounter;
  int ppr = 2;
};

class Fan final : public std::enable_shared_from_this<Fan> {
 public:
  // Reads the options every fan section has; `default_shutdown_speed` is the fan kind's.
  static common::Result<std::shared_ptr<Fan>> New(const configfile::ConfigWrapper& config,
                                                  double default_shutdown_speed);

  mcu::MCU* GetMcu() const { return mcuFan->GetMcu(); }
  // The request queue's callback.
  output_pin::RequestAction ApplySpeed(double print_time, double value);
  // Outside the move stream, as soon as the queue's spacing allows.
  void SetSpeed(double value) { SetSpeedForce(value, false); }
  // With `force` the value is applied even when it is the value in force.
  void SetSpeedForce(double value, bool force);
  // Outside the move stream, at `print_time` (or as the spacing allows).
  void SetSpeedAt(double value, double print_time);
  // Behind the moves queued so far; before connect the queue's error.
  common::Status SetSpeedFromCommand(double value);
  // {"speed": the effective speed last requested, "rpm": ...}
  value::Value GetStatus(double eventtime) const;

 private:
  Fan() = default;
  void PresetForce(double value);

  double lastFanValue = 0.;
  double lastReqValue = 0.;
  double maxPower = 1.;
  double kickStartTime = 0.1;
  double offBelow = 0.;
  std::shared_ptr<mcu::PWMPin> mcuFan;
  std::shared_ptr<mcu::DigitalOutPin> enablePin;
  std::shared_ptr<output_pin::GCodeRequestQueue> gcrq;
  FanTachometer tachometer;
};

using FanPtr = std::shared_ptr<Fan>;

// The section "[fan]": the part-cooling fan, the printer object "fan".
class PrinterFan final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PrinterFan>> New(const configfile::ConfigWrapper& config);
  value::Value GetStatus(double eventtime) override { return fan_->GetStatus(eventtime); }
  common::Status CmdM106(gcode::GCodeCommand& gcmd);
  common::Status CmdM107(gcode::GCodeCommand& gcmd);

 private:
  FanPtr fan_;
};

// The last blank-separated word of a section name, which names a fan of several words.
std::string FanName(const std::string& section);

// Registers the module "fan".
void Register();

}  // namespace zelto::extras::fan

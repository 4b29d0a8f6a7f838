// The "servo NAME" sections: a hobby servo on a software-PWM pin with a 20 ms cycle,
// set by angle or pulse width with "SET_SERVO SERVO=NAME ANGLE=a" (or WIDTH=w). Each
// change goes through the servo's request queue: it takes effect at the end of the
// moves queued before the command, at least 0.1 s after the previous change, and at
// the start of a PWM cycle of the pin so that no pulse is cut short.
//
// Everything runs on the reactor thread.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::servo {

inline constexpr double kServoSignalPeriod = 0.020;
// A change may start this much before its due time, or wait until the next cycle.
inline constexpr double kAlignAllowance = 0.0005;

// The conversions of a servo to PWM duty.
struct ServoScale {
  double min_width = 0.001;
  double max_width = 0.002;
  double max_angle = 180.;

  // (min width + width per degree * angle, clamped to 0..max angle) as duty.
  double PWMFromAngle(double angle) const;
  // 0 (no pulses) for 0; otherwise the width clamped to min..max width, as duty.
  double PWMFromPulseWidth(double width) const;
};

class PrinterServo final : public configfile::PrinterObject,
                           public configfile::StatusProvider,
                           public std::enable_shared_from_this<PrinterServo> {
 public:
  static common::Result<std::shared_ptr<PrinterServo>> New(const configfile::ConfigWrapper& config);

  common::Status CmdSetServo(gcode::GCodeCommand& gcmd);
  // The request queue's callback.
  output_pin::RequestAction SetPWM(double print_time, double value);
  // {"value": the PWM duty last applied}; 0 after start, whatever the initial position.
  value::Value GetStatus(double eventtime) override;

  const ServoScale& Scale() const { return scale_; }

 private:
  PrinterServo() = default;
  // The start of the first PWM cycle at or after print_time - allowance; the time
  // itself for a pin without a cycle grid of its own.
  double NextAligned(double print_time) const;

  ServoScale scale_;
  double last_value_ = 0.;
  std::shared_ptr<mcu::PWMPin> mcu_servo_;
  std::shared_ptr<output_pin::GCodeRequestQueue> gcrq_;
};

// Registers the module "servo" (named sections only).
void Register();

}  // namespace zelto::extras::servo

#include "motionhost/internal/extras/servo/servo.h"

#include <algorithm>
#include <string>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/multi_pin/multi_pin.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::servo {

namespace oc = output_common;
using configfile::Above;
using configfile::Below;
using configfile::Default;
using configfile::Max;
using configfile::Min;
using output_pin::RequestAction;

// PWM duty per second of pulse width at the 20 ms cycle.
constexpr double kWidthToValue = 1. / kServoSignalPeriod;

double ServoScale::PWMFromAngle(double angle) const {
  const double angle_to_width = (max_width - min_width) / max_angle;
  return (min_width + angle_to_width * std::clamp(angle, 0., max_angle)) * kWidthToValue;
}

double ServoScale::PWMFromPulseWidth(double width) const {
  if (width == 0.) return 0.;
  return std::clamp(width, min_width, max_width) * kWidthToValue;
}

common::Result<std::shared_ptr<PrinterServo>> PrinterServo::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  if (dynamic_cast<printer::Printer*>(printer) == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  }
  std::shared_ptr<PrinterServo> s(new PrinterServo());
  ServoScale& sc = s->scale_;
  sc.min_width = TRY(config.GetFloat("minimum_pulse_width", Default(0.001), Above(0.), Below(kServoSignalPeriod)));
  sc.max_width = TRY(config.GetFloat("maximum_pulse_width", Default(0.002), Above(sc.min_width),
                                     Below(kServoSignalPeriod)));
  // The angle conversion divides by the maximum angle.
  sc.max_angle = TRY(config.GetFloat("maximum_servo_angle", Default(180.), Above(0.)));
  double initial = 0.;
  if (config.GetFileConfig().HasOption(config.GetName(), "initial_angle")) {
    initial = sc.PWMFromAngle(TRY(config.GetFloat("initial_angle", Min(0.), Max(360.))));
  } else {
    initial = sc.PWMFromPulseWidth(
        TRY(config.GetFloat("initial_pulse_width", Default(0.), Min(0.), Max(sc.max_width))));
  }
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer));
  s->mcu_servo_ = std::dynamic_pointer_cast<mcu::PWMPin>(TRY(pins->SetupPin("pwm", TRY(config.Get("pin")))));
  if (!s->mcu_servo_) return common::Fail(errors::NewConfigError("Internal error: pin object has wrong type"));
  s->mcu_servo_->SetupMaxDuration(0.);
  s->mcu_servo_->SetupCycleTime(kServoSignalPeriod, false);
  s->mcu_servo_->SetupStartValue(initial, 0.);
  std::weak_ptr<PrinterServo> weak = s;
  s->gcrq_ = TRY(output_pin::GCodeRequestQueue::New(config, s->mcu_servo_->GetMcu(), [weak](double t, double v) {
    auto self = weak.lock();
    return self ? self->SetPWM(t, v) : RequestAction{std::string(output_pin::kDiscard), 0.};
  }));
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(*printer));
  RETURN_IF_ERROR(oc::RegisterMux(*gcode, "SET_SERVO", "SERVO", oc::SectionSecondWord(config.GetName()), s,
                                  &PrinterServo::CmdSetServo, "Set servo angle"));
  return s;
}

common::Status PrinterServo::CmdSetServo(gcode::GCodeCommand& gcmd) {
  double value = 0.;
  if (gcmd.GetOptional("WIDTH")) {
    value = scale_.PWMFromPulseWidth(TRY(gcmd.GetFloat("WIDTH")));
  } else {
    value = scale_.PWMFromAngle(TRY(gcmd.GetFloat("ANGLE")));
  }
  return gcrq_->QueueGCodeRequest(value);
}

double PrinterServo::NextAligned(double print_time) const {
  if (auto* hw = dynamic_cast<const mcu::MCUPWM*>(mcu_servo_.get())) {
    return hw->NextAlignedPrintTime(print_time, kAlignAllowance);
  }
  if (auto* group = dynamic_cast<const multi_pin::PwmMultiPin*>(mcu_servo_.get())) {
    return group->NextAlignedPrintTime(print_time, kAlignAllowance);
  }
  return print_time;
}

RequestAction PrinterServo::SetPWM(double print_time, double value) {
  if (value == last_value_) return RequestAction{std::string(output_pin::kDiscard), 0.};
  const double t = NextAligned(print_time);
  if (t > print_time + kAlignAllowance) return RequestAction{std::string(output_pin::kReschedule), t};
  last_value_ = value;
  mcu_servo_->SetPWM(t, value);
  return {};
}

value::Value PrinterServo::GetStatus(double) { return oc::ValueStatus(last_value_); }

void Register() { printer::RegisterModule("servo", printer::Module{nullptr, oc::Loader(PrinterServo::New)}); }

}  // namespace zelto::extras::servo

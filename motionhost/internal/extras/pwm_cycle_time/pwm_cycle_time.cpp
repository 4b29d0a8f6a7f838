/*
 * Drives a software-PWM pin whose cycle time can change while printing. SET_PIN checks its
 * parameters and defers the change to a lookahead callback; SetPin then drops repeats and spaces
 * out the rest, and SetPWM converts time, cycle and duty into ticks and sends them. The last clock
 * sent and the cycle in force are remembered between calls, so BuildConfig must set them up before
 * the first change. Duties are fractions from 0 to 1 below the command level, and inversion is
 * applied only in the microcontroller-side class.
 */
#include "motionhost/internal/extras/pwm_cycle_time/pwm_cycle_time.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/output_pin/output_pin.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::pwm_cycle_time {

namespace oc = output_common;
using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

constexpr const char* kSetCmd = "queue_digital_out oid=%c clock=%u on_ticks=%u";
constexpr const char* kSetCycleCmd = "set_digital_out_pwm_cycle oid=%c cycle_ticks=%u";

common::Result<std::shared_ptr<MCUPWMCycle>> MCUPWMCycle::New(const pins::PinParams& params, double cycle_time,
                                                              double start_value, double shutdown_value) {
  mcu::MCU* mcu = oc::McuOfChip(params);
  if (mcu == nullptr) return common::Fail(errors::New(common::kGenericError, "pin chip is not an mcu"));
  std::shared_ptr<MCUPWMCycle> p(new MCUPWMCycle());
  p->mcu_ = mcu;
  p->cycle_time_ = cycle_time;
  p->pin_ = params.Pin;
  p->invert_ = params.Invert != 0;
  // Inverting here means BuildConfig can use both stored values as pin levels: a start value of
  // 0.2 on an inverted pin is kept as 0.8.
  if (p->invert_) {
    start_value = 1. - start_value;
    shutdown_value = 1. - shutdown_value;
  }
  p->start_value_ = std::clamp(start_value, 0., 1.);
  p->shutdown_value_ = std::clamp(shutdown_value, 0., 1.);
  oc::RegisterConfigCallback(*mcu, p, &MCUPWMCycle::BuildConfig);
  return p;
}

common::Status MCUPWMCycle::BuildConfig() {
  // The shutdown state is a fixed pin level, since default_value below can only be 0 or 1, so a
  // fractional duty is refused.
  if (shutdown_value_ != 0. && shutdown_value_ != 1.) {
    return common::Fail(errors::New(common::kGenericError, "shutdown value must be 0.0 or 1.0 on soft pwm"));
  }
  auto cmd_queue = mcu_->AllocCommandQueue();
  reactor::Reactor* reactor = mcu_->GetPrinter()->GetReactor();
  // The initial on-time is scheduled 0.2 s ahead of the estimated print time; this clock is also
  // the starting point for the first SetPWM.
  last_clock_ = mcu_->PrintTimeToClock(mcu_->EstimatedPrintTime(reactor->Monotonic()) + 0.2);
  const std::uint64_t cycle_ticks = mcu_->SecondsToClock(cycle_time_);
  if (cycle_ticks > mcu::maxScheduleTicks) {
    return common::Fail(errors::NewConfigError("PWM pin cycle time too large"));
  }
  mcu_->RequestMoveQueueSlot();
  oid_ = mcu_->CreateOid();
  // The pin starts high only for a full duty; a partial one starts low until the queued on-time
  // below takes effect.
  mcu_->AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d", oid_,
                                     pin_, start_value_ >= 1. ? 1 : 0, shutdown_value_ >= 0.5 ? 1 : 0, 0));
  mcu_->AddConfigCmd(common::Sprintf("set_digital_out_pwm_cycle oid=%d cycle_ticks=%d", oid_, cycle_ticks));
  cycle_ticks_ = cycle_ticks;
  // Adding 0.5 before the truncation rounds to the nearest tick: 1001 ticks at duty 0.5 give
  // 500.5, stored as 501.
  const auto on_ticks = static_cast<std::uint64_t>(0.5 + static_cast<double>(cycle_ticks) * start_value_);
  mcu_->AddConfigCmd(common::Sprintf("queue_digital_out oid=%d clock=%d on_ticks=%d", oid_, last_clock_, on_ticks),
                     true);
  // Both commands share one queue because a cycle change and the on-time computed for it belong
  // together and must keep their order.
  set_cmd_ = TRY(mcu_->LookupCommand(kSetCmd, cmd_queue));
  set_cycle_ticks_ = TRY(mcu_->LookupCommand(kSetCycleCmd, cmd_queue));
  return common::Ok();
}

common::Status MCUPWMCycle::SetPWM(double print_time, double value, double cycle_time) {
  const std::uint64_t clock = mcu_->ClampLateClock(mcu_->PrintTimeToClock(print_time), last_clock_);
  const std::uint64_t ticks = mcu_->SecondsToClock(cycle_time);
  // The cycle goes out only when its tick count differs, and before the on-time, which is computed
  // from the new cycle. The limit is tested before anything is sent or stored, so a refused cycle
  // leaves the previous state in force.
  if (ticks != cycle_ticks_) {
    if (ticks > mcu::maxScheduleTicks) return common::Fail(errors::NewCommandError("PWM cycle time too large"));
    if (set_cycle_ticks_) set_cycle_ticks_->Send({oid_, ticks}, last_clock_, clock);
    cycle_ticks_ = ticks;
  }
  const double v = std::clamp(invert_ ? 1. - value : value, 0., 1.);
  // The on-time is in ticks of the current cycle, so it is sent even if only the cycle changed:
  // duty 0.25 is 400,000 of 1,600,000 ticks, but 800,000 of 3,200,000.
  const auto on_ticks = static_cast<std::uint64_t>(0.5 + v * static_cast<double>(cycle_ticks_));
  if (set_cmd_) set_cmd_->Send({oid_, clock, on_ticks}, last_clock_, clock);
  last_clock_ = clock;
  return common::Ok();
}

common::Result<std::shared_ptr<PrinterOutputPWMCycle>> PrinterOutputPWMCycle::New(
    const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterOutputPWMCycle> p(new PrinterOutputPWMCycle());
  p->printer_ = printer;
  // Read first because it bounds the two values below, which are divided by it: with scale 255, a
  // value of 51 is stored as 0.2.
  p->scale_ = TRY(config.GetFloat("scale", Default(1.), Above(0.)));
  p->last_value_ = TRY(config.GetFloat("value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  p->shutdown_value_ = TRY(config.GetFloat("shutdown_value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer));
  const pins::PinParamsPtr pin = TRY(pins->LookupPin(TRY(config.Get("pin")), true, false));
  if (oc::McuOfChip(*pin) == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: pin chip is not an mcu"));
  }
  const double cycle_time = TRY(config.GetFloat("cycle_time", Default(0.100), Above(0.), Max(3.)));
  p->mcu_pin_ = TRY(MCUPWMCycle::New(*pin, cycle_time, p->last_value_, p->shutdown_value_));
  // The start state counts as already applied, so a SET_PIN that repeats the configured value and
  // cycle sends nothing.
  p->last_cycle_time_ = p->default_cycle_time_ = cycle_time;
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(*printer));
  RETURN_IF_ERROR(oc::RegisterMux(*gcode, "SET_PIN", "PIN", configfile::SectionLastWord(config.GetName()), p,
                                  &PrinterOutputPWMCycle::CmdSetPin, output_pin::kSetPinHelp));
  return p;
}

common::Status PrinterOutputPWMCycle::CmdSetPin(gcode::GCodeCommand& gcmd) {
  const double value = TRY(gcmd.GetFloatOpts("VALUE", 0., false, {gcode::Min(0.), gcode::Max(scale_)}));
  const double cycle_time =
      TRY(gcmd.GetFloatDefault("CYCLE_TIME", default_cycle_time_, {gcode::Above(0.), gcode::Max(3.)}));
  auto toolhead = TRY(output_pin::LookupLookaheadToolhead(*printer_));
  std::weak_ptr<PrinterOutputPWMCycle> weak = weak_from_this();
  const double v = value / scale_;
  // The callback may run after the command has returned, so a failure can no longer be reported as
  // the command's error and shuts the printer down instead. The weak pointer lets it do nothing if
  // the pin is gone.
  toolhead->RegisterLookaheadCallback([weak, v, cycle_time](double print_time) {
    auto self = weak.lock();
    if (!self) return;
    if (auto st = self->SetPin(print_time, v, cycle_time); !st) self->printer_->InvokeShutdown(st.error().Message());
  });
  return common::Ok();
}

common::Status PrinterOutputPWMCycle::SetPin(double print_time, double value, double cycle_time) {
  if (value == last_value_ && cycle_time == last_cycle_time_) return common::Ok();
  // Changes too close together are pushed back rather than refused: with a minimum of 0.1 s and
  // the last change at 10.0, a request for 10.05 is applied at 10.1.
  const double t = std::max(print_time, last_print_time_ + mcu_pin_->GetMcu()->MinScheduleTime());
  RETURN_IF_ERROR(mcu_pin_->SetPWM(t, value, cycle_time));
  // Recorded only after SetPWM succeeds, so a failed change is not mistaken for one in force by
  // the comparison above.
  last_value_ = value;
  last_cycle_time_ = cycle_time;
  last_print_time_ = t;
  return common::Ok();
}

// Reports the 0 to 1 fraction, not the value multiplied back by the scale.
value::Value PrinterOutputPWMCycle::GetStatus(double) { return oc::ValueStatus(last_value_); }

void Register() {
  printer::RegisterModule("pwm_cycle_time", printer::Module{nullptr, oc::Loader(PrinterOutputPWMCycle::New)});
}

}  // namespace zelto::extras::pwm_cycle_time

/*
 * Turns SET_PIN commands into clocked PWM messages that travel with a microcontroller's step data.
 * PrinterOutputPin reads the section, scales VALUE to 0..1 and learns the print time from a
 * lookahead callback. MCUQueuedPWM then converts time and value to a clock and a raw count and
 * hands them to the sync emitter. The Setup calls must come before BuildConfig, which fixes the
 * raw scale, the tick limits and the command tag that later updates use. last_clock_ and
 * last_value_ link explicit changes with the refreshes sent on motion queuing's flushes.
 */
#include "motionhost/internal/extras/pwm_tool/pwm_tool.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/output_pin/output_pin.h"
#include "motionhost/internal/extras/output_pin/request_queue.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::extras::pwm_tool {

namespace oc = output_common;
using configfile::Above;
using configfile::Default;
using configfile::Max;
using configfile::Min;

// The longest a value may stand on the microcontroller without a refresh.
constexpr double kMaxMcuDuration = 3.;
constexpr const char* kQueuePwmOut = "queue_pwm_out oid=%c clock=%u value=%hu";
constexpr const char* kQueueDigitalOut = "queue_digital_out oid=%c clock=%u on_ticks=%u";

common::Result<std::shared_ptr<MCUQueuedPWM>> MCUQueuedPWM::New(const configfile::ConfigWrapper& config,
                                                                const pins::PinParams& params) {
  mcu::MCU* mcu = oc::McuOfChip(params);
  if (mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip has wrong type"));
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<MCUQueuedPWM> p(new MCUQueuedPWM());
  p->mcu_ = mcu;
  p->printer_ = printer;
  p->pin_ = params.Pin;
  p->invert_ = params.Invert;
  // Off in the user's logic: level 0 on a plain pin, 1 on an inverted one. SetupStartValue
  // replaces both.
  p->start_value_ = p->shutdown_value_ = params.Invert;
  p->oid_ = mcu->CreateOid();
  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  p->motion_queuing_ = std::dynamic_pointer_cast<motion_queuing::PrinterMotionQueuing>(mq_obj);
  if (!p->motion_queuing_) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T",
                                               stepper::GoTypeName(mq_obj.get())));
  }
  p->sync_emitter_ = p->motion_queuing_->AllocateSyncEmitter(*mcu, config.GetName());
  oc::RegisterConfigCallback(*mcu, p, &MCUQueuedPWM::BuildConfig);
  // The handler holds only a weak reference, so being registered does not keep the pin alive. If
  // the pin is gone the event simply succeeds.
  std::weak_ptr<MCUQueuedPWM> weak = p;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    auto self = weak.lock();
    return stepper::EventResult(self ? self->HandleConnect() : common::Ok());
  });
  return p;
}

void MCUQueuedPWM::SetupStartValue(double start, double shutdown) {
  // On an inverted pin a start of 1 is stored as 0. From here on both fields hold pin levels, so
  // BuildConfig uses them without inverting again.
  if (invert_) {
    start = 1. - start;
    shutdown = 1. - shutdown;
  }
  start_value_ = std::clamp(start, 0., 1.);
  shutdown_value_ = std::clamp(shutdown, 0., 1.);
}

common::Status MCUQueuedPWM::HandleConnect() {
  // The tool head times the changes; it must be there before the first one.
  TRY(output_pin::LookupLookaheadToolhead(*printer_));
  return common::Ok();
}

common::Status MCUQueuedPWM::BuildConfig() {
  // Both values are already inverted and clamped, so they compare directly. A max_duration_ of 0
  // means no limit and skips the rule.
  if (max_duration_ != 0. && start_value_ != shutdown_value_) {
    return common::Fail(errors::NewConfigError("Pin with max duration must have start value equal to shutdown value"));
  }
  auto cmd_queue = mcu_->AllocCommandQueue();
  reactor::Reactor* reactor = printer_->GetReactor();
  // The start value is timed 0.2 s ahead of the estimated print time. Since last_clock_ holds that
  // clock, no later change can be placed before it. At 16 MHz and an estimate of 0 it is clock
  // 3200000.
  last_clock_ = mcu_->PrintTimeToClock(mcu_->EstimatedPrintTime(reactor->Monotonic()) + 0.2);
  const std::uint64_t cycle_ticks = mcu_->SecondsToClock(cycle_time_);
  if (cycle_ticks > mcu::maxScheduleTicks) {
    return common::Fail(errors::NewConfigError("PWM pin cycle time too large"));
  }
  duration_ticks_ = mcu_->SecondsToClock(max_duration_);
  if (duration_ticks_ > mcu::maxScheduleTicks) {
    return common::Fail(errors::NewConfigError("PWM pin max duration too large"));
  }
  if (duration_ticks_ != 0) {
    std::weak_ptr<MCUQueuedPWM> weak = weak_from_this();
    // Refreshes exist only with a duration limit, so without one no flush function is registered.
    motion_queuing_->RegisterFlushFunc(
        [weak](double flush_time, double step_gen_time) {
          if (auto self = weak.lock()) self->FlushNotification(flush_time, step_gen_time);
        },
        false);
  }
  const char* set_format = nullptr;
  if (hardware_pwm_) {
    // Hardware PWM counts in units of the microcontroller's PWM_MAX. With 255, a start value of
    // 0.5 gives 127.5 + 0.5, so last_value_ is 128.
    pwm_max_ = mcu_->GetConstantFloat("PWM_MAX");
    default_value_ = static_cast<std::uint32_t>(pwm_max_ * shutdown_value_);
    mcu_->AddConfigCmd(common::Sprintf(
        "config_pwm_out oid=%d pin=%s cycle_ticks=%d value=%d default_value=%d max_duration=%d", oid_, pin_,
        cycle_ticks, static_cast<std::uint32_t>(pwm_max_ * start_value_), default_value_, duration_ticks_));
    last_value_ = static_cast<std::uint32_t>(pwm_max_ * start_value_ + 0.5);
    mcu_->AddConfigCmd(common::Sprintf("queue_pwm_out oid=%d clock=%d value=%d", oid_, last_clock_, last_value_),
                       false, true);
    set_format = kQueuePwmOut;
  } else {
    // On software PWM the shutdown state is sent as a single on/off digit, which cannot express a
    // fraction.
    if (shutdown_value_ != 0. && shutdown_value_ != 1.) {
      return common::Fail(errors::NewConfigError("shutdown value must be 0.0 or 1.0 on soft pwm"));
    }
    // The value is 1 only for a start that is fully on. A start of 0.5 configures the pin as 0,
    // and the queue_digital_out below brings in the half duty at last_clock_.
    mcu_->AddConfigCmd(common::Sprintf(
        "config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d", oid_, pin_,
        start_value_ >= 1. ? 1 : 0, shutdown_value_ >= 0.5 ? 1 : 0, duration_ticks_));
    // Held in on-ticks like last_value_, because SendUpdate and SendIntermediate compare raw
    // values with it directly.
    default_value_ = shutdown_value_ >= 0.5 ? static_cast<std::uint32_t>(cycle_ticks) : 0;
    mcu_->AddConfigCmd(common::Sprintf("set_digital_out_pwm_cycle oid=%d cycle_ticks=%d", oid_, cycle_ticks));
    pwm_max_ = static_cast<double>(cycle_ticks);
    last_value_ = static_cast<std::uint32_t>(static_cast<double>(cycle_ticks) * start_value_ + 0.5);
    mcu_->AddConfigCmd(common::Sprintf("queue_digital_out oid=%d clock=%d on_ticks=%d", oid_, last_clock_, last_value_),
                       true);
    set_format = kQueueDigitalOut;
  }
  // Looked up last because the format depends on the branch taken. SendUpdate puts this tag at the
  // head of each message.
  set_cmd_tag_ = TRY(mcu_->LookupCommand(set_format, cmd_queue))->GetCommandTag();
  return common::Ok();
}

void MCUQueuedPWM::SendUpdate(std::uint64_t clock, std::uint32_t raw) {
  // Clocks never go backwards: a change asked for before the previous one is moved up to it, so
  // messages keep the order of the calls.
  clock = std::max(clock, last_clock_);
  last_clock_ = clock;
  last_value_ = raw;
  // A simulated microcontroller has no step data to merge the change into.
  if (!mcu_->IsSimulated()) {
    // The message carries the low 32 bits of the clock. last_clock_ stays at 64 bits, so
    // comparisons here are not upset by the wrap, which at 16 MHz comes about every 268 s.
    sync_emitter_.QueueMsg(clock, {set_cmd_tag_, static_cast<std::uint32_t>(oid_), static_cast<std::uint32_t>(clock), raw});
  }
  // A value other than the default needs a refresh one duration later, so activity is noted up to
  // that time. The default value needs nothing after its own clock.
  const std::uint64_t wake = raw != default_value_ ? clock + duration_ticks_ : clock;
  motion_queuing_->NoteMcuMovequeueActivity(mcu_->ClockToPrintTime(wake), false);
}

// Repeats the standing value at each multiple of the duration up to and including the given clock.
// With 16000000 ticks and a change at 16000000, a flush to 50000000 sends refreshes at 32000000
// and 48000000.
void MCUQueuedPWM::SendIntermediate(std::uint64_t clock) {
  // A duration of 0 has to return here, since the loop below would never advance.
  if (last_value_ == default_value_ || duration_ticks_ == 0) return;
  while (last_clock_ + duration_ticks_ <= clock) SendUpdate(last_clock_ + duration_ticks_, last_value_);
}

void MCUQueuedPWM::SetPWM(double print_time, double value) {
  const std::uint64_t clock = mcu_->PrintTimeToClock(print_time);
  const double v = std::clamp(invert_ ? 1. - value : value, 0., 1.);
  const auto raw = static_cast<std::uint32_t>(pwm_max_ * v + 0.5);
  // Refreshes due before the change go first, while last_value_ still holds the old value.
  // Stopping one tick short leaves out a refresh due at the very clock of the change, and the test
  // for 0 keeps the unsigned subtraction from wrapping.
  if (duration_ticks_ != 0 && clock > 0) SendIntermediate(clock - 1);
  SendUpdate(clock, raw);
}

void MCUQueuedPWM::FlushNotification(double flush_time, double) { SendIntermediate(mcu_->PrintTimeToClock(flush_time)); }

common::Result<std::shared_ptr<PrinterOutputPin>> PrinterOutputPin::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  pins::PrinterPins* pins = TRY(oc::LookupPins(*printer));
  std::shared_ptr<PrinterOutputPin> p(new PrinterOutputPin());
  p->printer_ = printer;
  // The two flags let the pin description carry "!" for inversion but not "^".
  const pins::PinParamsPtr pin = TRY(pins->LookupPin(TRY(config.Get("pin")), true, false));
  p->mcu_pin_ = TRY(MCUQueuedPWM::New(config, *pin));
  const double cycle_time = TRY(config.GetFloat("cycle_time", Default(0.100), Above(0.), Max(3.)));
  const bool hardware_pwm = TRY(config.GetBoolean("hardware_pwm", Default(false)));
  p->mcu_pin_->SetupCycleTime(cycle_time, hardware_pwm);
  p->scale_ = TRY(config.GetFloat("scale", Default(1.), Above(0.)));
  p->mcu_pin_->SetupMaxDuration(
      TRY(config.GetFloat("maximum_mcu_duration", Default(0.), Min(0.500), Max(kMaxMcuDuration))));
  // value and shutdown_value are given in units of scale and stored as 0..1: with scale 100, a
  // value of 100 becomes 1.
  p->last_value_ = TRY(config.GetFloat("value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  p->shutdown_value_ = TRY(config.GetFloat("shutdown_value", Default(0.), Min(0.), Max(p->scale_))) / p->scale_;
  p->mcu_pin_->SetupStartValue(p->last_value_, p->shutdown_value_);
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(*printer));
  std::string name = oc::SectionSecondWord(config.GetName());
  if (name.empty()) name = config.GetName();
  RETURN_IF_ERROR(
      oc::RegisterMux(*gcode, "SET_PIN", "PIN", name, p, &PrinterOutputPin::CmdSetPin, output_pin::kSetPinHelp));
  return p;
}

common::Status PrinterOutputPin::CmdSetPin(gcode::GCodeCommand& gcmd) {
  const double value = TRY(gcmd.GetFloatOpts("VALUE", 0., false, {gcode::Min(0.), gcode::Max(scale_)}));
  auto toolhead = TRY(output_pin::LookupLookaheadToolhead(*printer_));
  std::weak_ptr<PrinterOutputPin> weak = weak_from_this();
  const double v = value / scale_;
  // The print time is known only once the lookahead reaches this point in the moves, so the scaled
  // value is captured and applied then.
  toolhead->RegisterLookaheadCallback([weak, v](double print_time) {
    if (auto self = weak.lock()) self->SetPin(print_time, v);
  });
  return common::Ok();
}

void PrinterOutputPin::SetPin(double print_time, double value) {
  // Compared when the callback runs, not when the command is read, so changes queued earlier are
  // already counted. last_value_ begins as the configured value, so setting that value first sends
  // nothing.
  if (value == last_value_) return;
  const double t = std::max(print_time, last_print_time_);
  mcu_pin_->SetPWM(t, value);
  last_value_ = value;
  last_print_time_ = t;
}

value::Value PrinterOutputPin::GetStatus(double) { return oc::ValueStatus(last_value_); }

void Register() { printer::RegisterModule("pwm_tool", printer::Module{nullptr, oc::Loader(PrinterOutputPin::New)}); }

}  // namespace zelto::extras::pwm_tool

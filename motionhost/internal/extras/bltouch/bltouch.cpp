/*
 * Drives a probe pin with timed PWM pulses and reads its state back through an endstop input.
 * SendCmd appends pulses to a timeline kept in next_cmd_time_, which a sync method first brings
 * level with the tool head or the MCU. A probe run lowers the pin, syncs and hands the descent to
 * the homing helper, which homes against this object through ProbeEndstop. HomeStart also queues a
 * reactor callback that raises the pin on the trigger, and RunProbe waits for it before checking
 * the raise. multi_ decides whether the pin moves for each sample or once per session.
 */
#include "motionhost/internal/extras/bltouch/bltouch.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::bltouch {

using configfile::Above;
using configfile::Default;

namespace {

constexpr double kSignalPeriod = 0.020;
// Five signal periods, 5 * 0.020 = 0.1 s: the shortest pulse, and also the shortest gap SendCmd
// leaves after one.
constexpr double kMinCmdTime = 5 * kSignalPeriod;
constexpr double kTestTime = 5 * 60.;
constexpr double kRetryResetTime = 1.;
constexpr double kEndstopSampleTime = 0.000015;
constexpr int kEndstopSampleCount = 4;
constexpr double kEndstopRestTime = 0.001;
constexpr int kAttempts = 3;

// The descent helper's endstop: the probe itself, held weakly, since the probe owns the
// helper.
class ProbeEndstop final : public mcu::Endstop {
 public:
  explicit ProbeEndstop(std::weak_ptr<mcu::Endstop> probe) : probe_(std::move(probe)) {}
  mcu::MCU* GetMcu() const override { return Probe()->GetMcu(); }
  void AddStepper(const mcu::StepperPtr& s) override { Probe()->AddStepper(s); }
  std::vector<mcu::StepperPtr> GetSteppers() const override { return Probe()->GetSteppers(); }
  void SetDeferredRetract(bool enabled) override { Probe()->SetDeferredRetract(enabled); }
  reactor::CompletionPtr HomeStart(double print_time, double sample_time, int sample_count, double rest_time,
                                   bool triggered) override {
    return Probe()->HomeStart(print_time, sample_time, sample_count, rest_time, triggered);
  }
  double HomeWait(double home_end_time) override { return Probe()->HomeWait(home_end_time); }
  int QueryEndstop(double print_time) override { return Probe()->QueryEndstop(print_time); }

 private:
  // The helper never outlives the probe.
  std::shared_ptr<mcu::Endstop> Probe() const { return probe_.lock(); }
  std::weak_ptr<mcu::Endstop> probe_;
};

}  // namespace

const std::map<std::string, double>& Commands() {
  static const std::map<std::string, double> kCommands = {
      {"pin_down", 0.000650},  {"touch_mode", 0.001165},         {"pin_up", 0.001475},
      {"self_test", 0.001780}, {"reset", 0.002190},              {"set_5V_output_mode", 0.001988},
      {"set_OD_output_mode", 0.002091}, {"output_mode_store", 0.001884}};
  return kCommands;
}

// Sets the 0.1 s gap aside and cuts the rest to whole periods: 0.25 s leaves 0.15 / 0.020 = 7.5,
// cut to 7 periods or 0.14 s. Short durations give a small or negative value, which the lower
// bound replaces.
double PulseLength(double duration) {
  const double whole = std::trunc((duration - kMinCmdTime) / kSignalPeriod) * kSignalPeriod;
  return std::max(kMinCmdTime, whole);
}

common::Result<std::shared_ptr<BLTouchProbe>> BLTouchProbe::New(const configfile::ConfigWrapper& config,
                                                               const probe::ProbeOffsetsHelper& offsets,
                                                               std::shared_ptr<probe::ProbeParameterHelper> params) {
  std::shared_ptr<BLTouchProbe> b(new BLTouchProbe());
  b->printer_ = config.GetPrinter();
  b->gcode_ = TRY(output_common::LookupGcode(*b->printer_));
  b->stow_on_each_sample_ = TRY(config.GetBoolean("stow_on_each_sample", Default(true)));
  b->probe_touch_mode_ = TRY(config.GetBoolean("probe_with_touch_mode", Default(false)));
  pins::PrinterPins* pin_registry = TRY(output_common::LookupPins(*b->printer_));
  auto control = TRY(pin_registry->SetupPin("pwm", TRY(config.Get("control_pin"))));
  b->control_ = std::dynamic_pointer_cast<mcu::PWMPin>(control);
  if (!b->control_) return common::Fail(errors::NewConfigError("Internal error: pwm object has wrong type"));
  b->control_->SetupMaxDuration(0.);
  b->control_->SetupCycleTime(kSignalPeriod);
  auto sensor = TRY(pin_registry->SetupPin("endstop", TRY(config.Get("sensor_pin"))));
  b->sensor_ = std::dynamic_pointer_cast<mcu::Endstop>(sensor);
  if (!b->sensor_) return common::Fail(errors::NewConfigError("Internal error: endstop object has wrong type"));
  // An absent option leaves output_mode_ empty, and SetOutputMode then sends nothing.
  if (config.GetFileConfig().HasOption(config.GetName(), "set_output_mode")) {
    b->output_mode_ = TRY(config.GetChoice("set_output_mode", configfile::ChoiceMap{{"5V", "5V"}, {"OD", "OD"}}));
  }
  b->pin_up_not_triggered_ = TRY(config.GetBoolean("pin_up_reports_not_triggered", Default(true)));
  b->pin_up_touch_triggered_ = TRY(config.GetBoolean("pin_up_touch_mode_reports_triggered", Default(true)));
  b->pin_move_time_ = TRY(config.GetFloat("pin_move_time", Default(0.68), Above(0.)));
  // Built after sensor_ is set, since calls the helper makes through ProbeEndstop land on this
  // object, which passes them on to the sensor.
  b->homing_helper_ = TRY(probe::DescendToEndstopHelper::New(config, std::make_shared<ProbeEndstop>(b), offsets, std::move(params), true));
  std::weak_ptr<BLTouchProbe> weak = b;
  // The handlers hold the probe weakly, so registering them doesn't keep it alive; once it is
  // gone, a command does nothing and succeeds.
  auto command = [weak](common::Status (BLTouchProbe::*handler)(gcode::GCodeCommand&)) {
    return [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(gcmd) : common::Ok();
    };
  };
  RETURN_IF_ERROR(b->gcode_->RegisterCommand("BLTOUCH_DEBUG", command(&BLTouchProbe::CmdBltouchDebug),
                                             {gcode::Desc("Send a command to the bltouch for debugging")}));
  RETURN_IF_ERROR(b->gcode_->RegisterCommand("BLTOUCH_STORE", command(&BLTouchProbe::CmdBltouchStore),
                                             {gcode::Desc("Store an output mode in the BLTouch EEPROM")}));
  b->printer_->RegisterEventHandler("zelto:connect",
                                    [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                      if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
                                      return common::Result<value::Value>(std::in_place);
                                    });
  return b;
}

// Moves the timeline to at least 0.1 s past the MCU's estimated present time, and never back over
// pulses already scheduled. It leaves the tool head alone, so the trigger callback can use it
// while a descent is still ending.
void BLTouchProbe::SyncMcuPrintTime() {
  mcu::MCU* m = control_->GetMcu();
  if (m == nullptr) return;
  const double print_time = m->EstimatedPrintTime(printer_->GetReactor()->Monotonic());
  next_cmd_time_ = std::max(next_cmd_time_, print_time + kMinCmdTime);
}

// Makes the tool head and the timeline meet. If commands reach past the last queued move, the tool
// head dwells for the difference (12.3 against 12.0 gives 0.3 s); otherwise the timeline jumps
// forward to the end of that move.
common::Status BLTouchProbe::SyncPrintTime() {
  auto toolhead = TRY(homing::AsHomingToolHead(TRY(printer_->LookupObject("toolhead"))));
  const double print_time = toolhead->GetLastMoveTime();
  if (next_cmd_time_ > print_time) return toolhead->Dwell(next_cmd_time_ - print_time);
  next_cmd_time_ = print_time;
  return common::Ok();
}

// Schedules one pulse and advances the timeline without waiting. The default 0.1 s duration gives
// a 0.1 s pulse and puts the next command 0.2 s after this one's start. The name must be a key of
// Commands(), as at() throws on an unknown one.
void BLTouchProbe::SendCmd(const std::string& cmd, double duration) {
  mcu::MCU* m = control_->GetMcu();
  const double pulse = PulseLength(duration);
  double end_time = next_cmd_time_ + pulse;
  // Added up in clock ticks, so the pulse length is converted on its own; without an MCU object,
  // seconds are used.
  if (m != nullptr) end_time = m->ClockToPrintTime(m->PrintTimeToClock(next_cmd_time_) + m->SecondsToClock(pulse));
  control_->SetPWM(next_cmd_time_, Commands().at(cmd) / kSignalPeriod);
  control_->SetPWM(end_time, 0.);
  // The pin's action can outlast the pulse, and VerifyState starts sampling only at this time.
  action_end_time_ = next_cmd_time_ + duration;
  next_cmd_time_ = std::max(action_end_time_, end_time + kMinCmdTime);
}

// Uses the endstop as a level check: it is armed for the wanted state at the end of the last
// command's action and has 0.1 s to see it. The command to be checked must therefore be the last
// one sent.
bool BLTouchProbe::VerifyState(bool triggered) {
  try {
    (void)sensor_->HomeStart(action_end_time_, kEndstopSampleTime, kEndstopSampleCount, kEndstopRestTime, triggered);
    return sensor_->HomeWait(action_end_time_ + 0.1) > 0.;
  } catch (const common::RaisedError&) {
    // An endstop wait that fails counts as a failed check.
    return false;
  }
}

common::Status BLTouchProbe::RaiseProbe() {
  SyncMcuPrintTime();
  if (!pin_up_not_triggered_) SendCmd("reset");
  SendCmd("pin_up", pin_move_time_);
  return common::Ok();
}

// Checks a raise that has already been sent and repeats it after a reset at most twice, so three
// failed checks give the error. The sync is needed because the failed wait has taken time.
common::Status BLTouchProbe::VerifyRaiseProbe() {
  if (!pin_up_not_triggered_) return common::Ok();  // nothing to check it with
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (VerifyState(false)) return common::Ok();
    if (attempt == kAttempts - 1) break;
    gcode_->RespondInfo("Failed to verify BLTouch probe is raised; retrying.");
    SyncMcuPrintTime();
    SendCmd("reset", kRetryResetTime);
    SendCmd("pin_up", pin_move_time_);
  }
  return common::Fail(errors::NewCommandError("BLTouch failed to raise probe"));
}

common::Status BLTouchProbe::TestSensor() {
  if (!pin_up_touch_triggered_) return common::Ok();
  auto toolhead = TRY(homing::AsHomingToolHead(TRY(printer_->LookupObject("toolhead"))));
  const double check_time = toolhead->GetLastMoveTime();
  // A skipped check moves the deadline on, so frequent probing keeps putting the check off: tested
  // at 1000 s, the deadline is 1300, and a probe at 1200 moves it to 1500. The initial 0 makes the
  // first lowering run the check.
  if (check_time < next_test_time_) {
    next_test_time_ = check_time + kTestTime;
    return common::Ok();
  }
  RETURN_IF_ERROR(SyncPrintTime());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SendCmd("pin_up", pin_move_time_);
    SendCmd("touch_mode");
    const bool success = VerifyState(true);
    RETURN_IF_ERROR(SyncPrintTime());
    if (success) {
      next_test_time_ = check_time + kTestTime;
      return common::Ok();
    }
    if (attempt == kAttempts - 1) break;
    gcode_->RespondInfo("BLTouch failed to verify sensor state; retrying.");
    SendCmd("reset", kRetryResetTime);
  }
  return common::Fail(errors::NewCommandError("BLTouch failed to verify sensor state"));
}

common::Status BLTouchProbe::LowerProbe() {
  RETURN_IF_ERROR(TestSensor());
  RETURN_IF_ERROR(SyncPrintTime());
  SendCmd("pin_down", pin_move_time_);
  if (probe_touch_mode_) SendCmd("touch_mode");
  return common::Ok();
}

// With multi_ at OFF, the pin is lowered and raised around each sample. FIRST lowers it for the
// first sample, after which RunProbe sets ON and the pin stays down until EndProbeSession raises
// it and returns to OFF.
common::Result<probe::HardwareProbeSessionPtr> BLTouchProbe::StartProbeSession(gcode::GCodeCommand&) {
  homing_helper_->ClearTriggerPositions();
  if (!stow_on_each_sample_) multi_ = "FIRST";
  return probe::HardwareProbeSessionPtr(shared_from_this());
}

common::Status BLTouchProbe::RunProbe(gcode::GCodeCommand& gcmd) {
  if (multi_ == "OFF" || multi_ == "FIRST") {
    RETURN_IF_ERROR(LowerProbe());
    if (multi_ == "FIRST") multi_ = "ON";
  }
  RETURN_IF_ERROR(SyncPrintTime());
  const common::Status descent = homing_helper_->DescendUntilTrigger(gcmd);
  // The finish runs after a failed descent too: the pin must come up.
  common::Status finish = common::Ok();
  // The raise is sent by the callback from HomeStart; checking before it has finished would test
  // the state left by an older command.
  if (wait_trigger_complete_) (void)wait_trigger_complete_->Wait();
  if (multi_ == "OFF") finish = VerifyRaiseProbe();
  if (finish) finish = SyncPrintTime();
  // When both fail, the raise's error is the one returned.
  return finish ? descent : finish;
}

std::vector<probe::ProbeResultPtr> BLTouchProbe::PullProbedResults() { return homing_helper_->PullTriggerPositions(); }

common::Status BLTouchProbe::EndProbeSession() {
  homing_helper_->ClearTriggerPositions();
  if (stow_on_each_sample_) return common::Ok();
  RETURN_IF_ERROR(SyncPrintTime());
  RETURN_IF_ERROR(RaiseProbe());
  RETURN_IF_ERROR(VerifyRaiseProbe());
  RETURN_IF_ERROR(SyncPrintTime());
  multi_ = "OFF";
  return common::Ok();
}

// finish_home_complete_ must be set before the callback is registered, because WaitTrigger waits
// on it. The rest time is capped at 1 ms whatever the caller asks for, so sampling is never
// sparser than that.
reactor::CompletionPtr BLTouchProbe::HomeStart(double print_time, double sample_time, int sample_count,
                                               double rest_time, bool triggered) {
  finish_home_complete_ =
      sensor_->HomeStart(print_time, sample_time, sample_count, std::min(rest_time, kEndstopRestTime), triggered);
  std::weak_ptr<BLTouchProbe> weak = weak_from_this();
  wait_trigger_complete_ = printer_->GetReactor()->RegisterCallback([weak](double) {
    if (auto self = weak.lock()) (void)self->WaitTrigger();
    return value::Value();
  });
  return finish_home_complete_;
}

common::Status BLTouchProbe::WaitTrigger() {
  (void)finish_home_complete_->Wait();
  // Raise at once after the trigger, without waiting for the descent to wind up.
  if (multi_ == "OFF") {
    if (auto st = RaiseProbe(); !st) logging::Warningf("BLTouch raise probe error: %s", st.error().Message());
  }
  return common::Ok();
}

common::Status BLTouchProbe::SetOutputMode(const std::string& mode) {
  if (mode.empty()) return common::Ok();
  logging::Infof("BLTouch set output mode: %s", mode);
  SyncMcuPrintTime();
  SendCmd(mode == "5V" ? "set_5V_output_mode" : "set_OD_output_mode");
  return common::Ok();
}

// Five commands of 0.1 s with 0.1 s gaps advance the timeline by 1 s. Any mode other than 5V is
// stored as OD, so the caller has to check the name first.
common::Status BLTouchProbe::StoreOutputMode(const std::string& mode) {
  logging::Infof("BLTouch store output mode: %s", mode);
  RETURN_IF_ERROR(SyncPrintTime());
  const std::string set = mode == "5V" ? "set_5V_output_mode" : "set_OD_output_mode";
  for (const std::string& cmd : {std::string("pin_down"), set, std::string("output_mode_store"), set,
                                 std::string("pin_up")}) {
    SendCmd(cmd);
  }
  return common::Ok();
}

common::Status BLTouchProbe::HandleConnect() {
  SyncMcuPrintTime();
  // With an MCU present, the first command falls at least 0.3 s after its estimated time: 0.1 from
  // the sync and 0.2 here. Later syncs don't take this margin away, since they never move the
  // timeline back.
  next_cmd_time_ += 0.2;
  RETURN_IF_ERROR(SetOutputMode(output_mode_));
  common::Status st = RaiseProbe();
  if (st) st = VerifyRaiseProbe();
  if (!st) logging::Warningf("BLTouch raise probe error: %s", st.error().Message());
  return common::Ok();
}

common::Status BLTouchProbe::CmdBltouchDebug(gcode::GCodeCommand& gcmd) {
  const auto cmd = gcmd.GetOptional("COMMAND");
  // An absent or unknown name gets the list as a reply and no error. The test also keeps unknown
  // names away from SendCmd.
  if (!cmd || !Commands().contains(*cmd)) {
    std::string names;
    for (const auto& [name, width] : Commands()) names += (names.empty() ? "" : ", ") + name;
    gcmd.RespondInfo("BLTouch commands: " + names);
    return common::Ok();
  }
  gcmd.RespondInfo("Sending BLTOUCH_DEBUG COMMAND=" + *cmd);
  RETURN_IF_ERROR(SyncPrintTime());
  SendCmd(*cmd, pin_move_time_);
  return SyncPrintTime();
}

common::Status BLTouchProbe::CmdBltouchStore(gcode::GCodeCommand& gcmd) {
  const auto mode = gcmd.GetOptional("MODE");
  if (!mode || (*mode != "5V" && *mode != "OD")) {
    gcmd.RespondInfo("BLTouch output modes: 5V, OD");
    return common::Ok();
  }
  gcmd.RespondInfo("Storing BLTouch output mode: " + *mode);
  RETURN_IF_ERROR(SyncPrintTime());
  RETURN_IF_ERROR(StoreOutputMode(*mode));
  return SyncPrintTime();
}

void Register() { RegisterDriverProbe<BLTouchProbe>("bltouch"); }

}  // namespace zelto::extras::bltouch

/*
 * Ties one TMC driver chip to its stepper: it sends the registers at connect, switches the chip
 * along with the motor, tracks the offset between the chip's microstep phase and the step
 * position, and serves the G-code commands. Settings change in the shared field cache first and
 * are then sent through the MCU object, so a later full initialization repeats them. The stepper
 * is looked up at identify, which connect relies on. Enable changes arrive during step generation
 * and are finished in reactor callbacks, one at a time under a mutex.
 */
#include "motionhost/internal/extras/tmc/command.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::tmc {

using configfile::Default;

namespace {
constexpr double kStepPulseDuration = 0.0000001;

// Adapter for a real toolhead, used by LookupToolhead when the registered object does not offer
// the narrow interface itself.
class ToolheadView final : public ToolheadInterface {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  void WaitMoves() override { th_->WaitMoves(); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

// Runs a handler of the helper for an event while the helper lives.
template <typename F>
configfile::EventHandler Handler(const std::weak_ptr<TMCCommandHelper>& weak, F fn) {
  return [weak, fn](std::span<const value::Value> args) -> common::Result<value::Value> {
    auto self = weak.lock();
    // A helper that is gone counts as success, so a stale handler does not fail the event for the
    // others.
    if (!self) return value::Value();
    RETURN_IF_ERROR(fn(*self, args));
    return value::Value();
  };
}
}  // namespace

common::Result<std::shared_ptr<TMCCommandHelper>> TMCCommandHelper::New(const configfile::ConfigWrapper& config,
                                                                       std::shared_ptr<MCUTMC> mcu_tmc,
                                                                       std::shared_ptr<CurrentHelper> current_helper) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer object has wrong type"));
  std::shared_ptr<TMCCommandHelper> h(new TMCCommandHelper(printer, std::move(mcu_tmc), std::move(current_helper)));
  h->stepper_name_ = StepperNameOf(config.GetName());
  h->name_ = ShortName(config.GetName());
  auto se = TRY(printer->LoadObject(config, "stepper_enable"));
  h->stepper_enable_ = dynamic_cast<stepper_enable::PrinterStepperEnable*>(se.get());
  if (h->stepper_enable_ == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: stepper_enable object has wrong type"));
  }
  // Serializes the enable and disable work of this driver, which can wait in the middle, for
  // instance for the toolhead.
  h->enable_mutex_ = printer->GetReactor()->NewMutex();
  h->echeck_helper_ = TRY(TMCErrorCheck::New(config, *h->mcu_tmc_));
  h->record_helper_ = TRY(TMCStallguardDump::New(config, *h->mcu_tmc_));
  h->start_state_ = TRY(config.GetBoolean("start_state", Default(false)));
  RETURN_IF_ERROR(TMCMicrostepHelper(config, *h->mcu_tmc_));

  std::weak_ptr<TMCCommandHelper> weak = h;
  // Both events can concern another stepper, which HandleSyncMcuPos filters by name. A missing
  // argument, or one that is not a stepper, is ignored.
  auto sync = Handler(weak, [](TMCCommandHelper& self, std::span<const value::Value> args) -> common::Status {
    if (args.empty()) return common::Ok();
    auto s = args[0].AsObject<stepper::MCUStepper>();
    return s ? self.HandleSyncMcuPos(*s) : common::Ok();
  });
  printer->RegisterEventHandler("stepper:sync_mcu_position", sync);
  printer->RegisterEventHandler("stepper:set_dir_inverted", sync);
  printer->RegisterEventHandler("zelto:mcu_identify", Handler(weak, [](TMCCommandHelper& self, auto) {
                                  return self.HandleMcuIdentify();
                                }));
  printer->RegisterEventHandler("zelto:connect", Handler(weak, [](TMCCommandHelper& self, auto) {
                                  return self.HandleConnect();
                                }));

  h->gcode_ = TRY(output_common::LookupGcode(*printer));
  RETURN_IF_ERROR(output_common::RegisterMux(*h->gcode_, "SET_TMC_FIELD", "STEPPER", h->name_, h,
                                             &TMCCommandHelper::CmdSetTmcField,
                                             "Set a register field of a TMC driver"));
  RETURN_IF_ERROR(output_common::RegisterMux(*h->gcode_, "INIT_TMC", "STEPPER", h->name_, h,
                                             &TMCCommandHelper::CmdInitTmc, "Initialize TMC stepper driver registers"));
  RETURN_IF_ERROR(output_common::RegisterMux(*h->gcode_, "SET_TMC_CURRENT", "STEPPER", h->name_, h,
                                             &TMCCommandHelper::CmdSetTmcCurrent, "Set the current of a TMC driver"));
  return h;
}

// Call it on a helper that New has returned: it needs the G-code object, and shared_from_this
// needs an owning pointer. DUMP_TMC exists only after this call. The list decides which registers
// are asked from the chip and which are shown from the cache.
common::Status TMCCommandHelper::SetupRegisterDump(std::vector<std::string> read_registers,
                                                   ReadTranslate read_translate) {
  read_registers_ = std::move(read_registers);
  read_translate_ = std::move(read_translate);
  return output_common::RegisterMux(*gcode_, "DUMP_TMC", "STEPPER", name_, shared_from_this(),
                                    &TMCCommandHelper::CmdDumpTmc, "Read and display TMC stepper driver registers");
}

common::Result<std::shared_ptr<ToolheadInterface>> TMCCommandHelper::LookupToolhead() const {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  if (auto iface = std::dynamic_pointer_cast<ToolheadInterface>(obj)) return iface;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<ToolheadInterface>(std::make_shared<ToolheadView>(th));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// Sends the cached registers in key order and stops at the first failure, leaving the later ones
// unsent. Without a print time the writes are not tied to a point in the motion.
common::Status TMCCommandHelper::InitRegisters(std::optional<double> print_time) {
  const RegisterSet& regs = Fields().Registers();
  for (const auto& reg : regs.Keys()) RETURN_IF_ERROR(mcu_tmc_->SetRegister(reg, *regs.Get(reg), print_time));
  return common::Ok();
}

common::Status TMCCommandHelper::HandleMcuIdentify() {
  auto obj = TRY(printer_->LookupObject("force_move"));
  auto* fm = dynamic_cast<force_move::ForceMove*>(obj.get());
  if (fm == nullptr) return common::Fail(errors::NewConfigError("Internal error: force_move object has wrong type"));
  // HandleConnect and DoEnable depend on this pointer, so identify has to come before them.
  stepper_ = TRY(fm->LookupStepper(stepper_name_));
  stepper_->SetupDefaultPulseDuration(kStepPulseDuration, true);
  return common::Ok();
}

common::Status TMCCommandHelper::HandleConnect() {
  if (!stepper_) {
    return common::Fail(errors::NewConfigError("Internal error: stepper '%s' is not initialized", stepper_name_));
  }
  // dedge makes the chip step on both edges of the step signal, matching the stepper's pulse mode.
  // It must be in the cache before InitRegisters sends it.
  if (stepper_->GetPulseDuration().second) Fields().SetField("dedge", 1);
  auto line = TRY(stepper_enable_->LookupEnable(stepper_name_));
  std::weak_ptr<TMCCommandHelper> weak = weak_from_this();
  line->RegisterStateCallback([weak](double print_time, bool enabled) {
    if (auto self = weak.lock()) self->HandleStepperEnable(print_time, enabled);
  });
  if (!line->HasDedicatedEnable()) {
    // Without an enable pin, toff serves as the switch, since 0 turns the driver stage off. The
    // configured value is saved before it is overwritten; DoEnable puts it back.
    toff_ = Fields().GetField("toff");
    if (!start_state_) Fields().SetField("toff", 0);
    logging::Infof("Enabling TMC virtual enable for '%s'", stepper_name_);
  }
  if (auto st = InitRegisters(); !st) {
    // A command error, such as a chip that does not answer, is only logged and connecting goes on;
    // DoEnable sends the registers again later. Other errors stop the connect. This early return
    // also skips the start_state enable below.
    if (!st.error().Is(errors::kCommandError)) return st;
    logging::Infof("TMC %s failed to init: %s", name_, st.error().Message());
    return common::Ok();
  }
  // Placed after InitRegisters so that the motor is not enabled before its registers have been
  // sent.
  if (start_state_) {
    auto th = TRY(LookupToolhead());
    line->MotorEnable(th->GetLastMoveTime());
  }
  return common::Ok();
}

void TMCCommandHelper::HandleStepperEnable(double print_time, bool enabled) {
  // Called inside the step-generation flush: only schedule the work.
  std::weak_ptr<TMCCommandHelper> weak = weak_from_this();
  printer_->GetReactor()->RegisterCallback([weak, print_time, enabled](double) -> value::Value {
    auto self = weak.lock();
    if (!self) return value::Value();
    self->enable_mutex_->Lock();
    // The status is kept rather than returned at once, so the unlock is reached on failure too.
    auto st = enabled ? self->DoEnable(print_time) : self->DoDisable(print_time);
    self->enable_mutex_->Unlock();
    if (!st) {
      // Nobody waits for this callback's result, so a command error shuts the printer down, while
      // other errors are raised.
      if (!st.error().Is(errors::kCommandError)) common::Raise(st.error());
      self->printer_->InvokeShutdown(st.error().Message());
    }
    return value::Value();
  });
}

// The print time is unused: the registers go out as soon as the callback runs.
common::Status TMCCommandHelper::DoEnable(double) {
  // Must come before InitRegisters, which would otherwise send the 0 left by connect or DoDisable
  // and keep the driver off.
  if (toff_) Fields().SetField("toff", *toff_);
  RETURN_IF_ERROR(InitRegisters());
  // A true result means the known offset can no longer be relied on, so it is dropped and measured
  // again below.
  if (TRY(echeck_helper_->StartChecks())) mcu_phase_offset_.reset();
  // With a known offset there is no need to stop the toolhead.
  if (mcu_phase_offset_) return common::Ok();
  auto mutex = gcode_->GetMutex();
  mutex->Lock();
  common::Status st = common::Ok();
  // Tested again because waiting for the G-code mutex lets other work run, and a sync event may
  // have set the offset meanwhile.
  if (!mcu_phase_offset_) {
    logging::Infof("Pausing toolhead to calculate %s phase offset", stepper_name_);
    // An early return here would leave the G-code mutex locked, so the error is carried in `st`
    // past the unlock.
    auto th = LookupToolhead();
    if (!th) {
      st = common::Fail(th.error());
    } else {
      (*th)->WaitMoves();
      // Runs after WaitMoves, so that the phase read from the chip and the step position belong to
      // the same standstill.
      st = HandleSyncMcuPos(*stepper_);
    }
  }
  mutex->Unlock();
  return st;
}

// With a real enable pin no register is written here and only the checks stop. With the virtual
// enable, toff goes to 0 at the print time of the disable, and the cache keeps that 0 until the
// next DoEnable. If the write fails, the checks keep running.
common::Status TMCCommandHelper::DoDisable(double print_time) {
  if (toff_) {
    const std::uint32_t val = Fields().SetField("toff", 0);
    RETURN_IF_ERROR(mcu_tmc_->SetRegister(*Fields().LookupRegister("toff"), val, print_time));
  }
  echeck_helper_->StopChecks();
  return common::Ok();
}

// Reads the chip's position in its 1024-step electrical cycle, scales it to the configured
// microsteps and stores its difference from the MCU step position, modulo one cycle.
common::Status TMCCommandHelper::HandleSyncMcuPos(const stepper::MCUStepper& stepper) {
  if (stepper.GetName() != stepper_name_) return common::Ok();
  std::string field;
  // Chips differ in which field holds the phase counter; mscnt is preferred and mstep is the
  // fallback.
  if (Fields().LookupRegister("mscnt")) {
    field = "mscnt";
  } else if (Fields().LookupRegister("mstep")) {
    field = "mstep";
  } else {
    return common::Fail(errors::NewConfigError("Unable to find tmc phase field for '%s'", stepper_name_));
  }
  const std::string reg = *Fields().LookupRegister(field);
  auto value = mcu_tmc_->GetRegister(reg);
  // A chip that cannot be read matters only while its motor is enabled. With the motor off, the
  // offset just becomes unknown and a later DoEnable measures it.
  if (!value) {
    logging::Infof("Unable to obtain tmc %s phase", stepper_name_);
    mcu_phase_offset_.reset();
    auto line = TRY(stepper_enable_->LookupEnable(stepper_name_));
    if (line->IsMotorEnabled()) return common::Fail(value.error());
    return common::Ok();
  }
  std::int64_t driver_phase = Fields().GetFieldFromValue(field, *value);
  // Without inversion the chip's counter is mirrored, so 0 becomes 1023 and 1023 becomes 0.
  if (!stepper.GetDirInverted().first) driver_phase = 1023 - driver_phase;
  const std::int64_t mres = Fields().GetField("mres");
  // Four full steps make one cycle: mres 0 gives 256 * 4 = 1024 phases, mres 4 gives 16 * 4 = 64,
  // and mres 8 gives 4.
  const std::int64_t phases = mres > 8 ? 0 : (256 >> mres) * 4;
  if (phases == 0) {
    // A resolution beyond what the chip defines (only SET_TMC_FIELD can set one) leaves
    // no phase to compare against; the offset stays unknown.
    mcu_phase_offset_.reset();
    logging::Warningf("Unable to calculate tmc %s phase offset: mres %d has no phases", stepper_name_, mres);
    return common::Ok();
  }
  // Rounds to the nearest phase. With 64 phases, 520 gives 32.5 + 0.5 = 33, while 1023 rounds up
  // to 64, which the final modulo wraps to 0.
  const std::int64_t phase =
      static_cast<std::int64_t>(std::trunc(static_cast<double>(driver_phase) / 1024. * phases + 0.5)) % phases;
  // The remainder in C++ keeps the sign of the dividend, hence the second modulo. Phase 10 at
  // position 100 with 64 phases gives -90, then -26, then 38.
  const std::int64_t offset = (((phase - stepper.GetMcuPosition()) % phases) + phases) % phases;
  // A changed offset is only logged; the new value replaces the old one either way.
  if (mcu_phase_offset_ && *mcu_phase_offset_ != offset) {
    logging::Warningf("Stepper %s phase change (was %d now %d)", stepper_name_, *mcu_phase_offset_, offset);
  }
  mcu_phase_offset_ = static_cast<int>(offset);
  return common::Ok();
}

// The second value is the number of phases in a cycle. It is 0 when mres is above 8, so check it
// before dividing by it.
std::pair<std::optional<int>, int> TMCCommandHelper::GetPhaseOffset() const {
  const std::int64_t mres = Fields().GetField("mres");
  return {mcu_phase_offset_, mres > 8 ? 0 : static_cast<int>((256 >> mres) * 4)};
}

value::Value TMCCommandHelper::GetStatus(double eventtime) const {
  value::Value phase_pos;
  // The position stays null until identify has found the stepper and a sync has measured the
  // offset.
  if (stepper_ && mcu_phase_offset_) phase_pos = stepper_->McuToCommandedPosition(*mcu_phase_offset_);
  const CurrentInfo cur = current_helper_->GetCurrent();
  value::Map out{
      {"mcu_phase_offset", mcu_phase_offset_ ? value::Value(*mcu_phase_offset_) : value::Value()},
      {"phase_offset_position", phase_pos},
      {"run_current", cur.RunCurrent},
      {"hold_current", cur.HoldCurrent ? value::Value(*cur.HoldCurrent) : value::Value()},
  };
  for (const auto& [k, v] : echeck_helper_->GetStatus(eventtime)) out.Set(k, v);
  return value::Value(std::move(out));
}

common::Status TMCCommandHelper::CmdSetTmcField(gcode::GCodeCommand& gcmd) {
  std::string field = TRY(gcmd.Get("FIELD"));
  // The cast to unsigned char is required because tolower is undefined for negative char values.
  for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto reg = Fields().LookupRegister(field);
  if (!reg) return common::Fail(errors::NewCommandError("Unknown field name '%s'", field));
  // A value the field cannot hold is refused rather than cut to its width: an IRUN of
  // 40 would otherwise run the motor at a quarter of the current asked for.
  const auto [lo, hi] = Fields().FieldRange(field);
  std::optional<std::int64_t> value;
  if (gcmd.GetOptional("VALUE")) {
    value = TRY(gcmd.GetIntOpts("VALUE", 0, false,
                                {gcode::Min(static_cast<double>(lo)), gcode::Max(static_cast<double>(hi))}));
  }
  std::optional<double> velocity;
  if (gcmd.GetOptional("VELOCITY")) velocity = TRY(gcmd.GetFloatOpts("VELOCITY", 0, false, {gcode::Min(0.)}));
  // The two flags are equal both when neither parameter is given and when both are, so one test
  // refuses either mistake.
  if (value.has_value() == velocity.has_value()) {
    return common::Fail(errors::NewCommandError("Specify either VALUE or VELOCITY"));
  }
  if (velocity) {
    // Turning a velocity into a register threshold needs the chip's clock frequency.
    if (!mcu_tmc_->GetTMCFrequency()) {
      return common::Fail(errors::NewCommandError("VELOCITY parameter not supported by this driver"));
    }
    // A threshold beyond the field saturates: the slowest threshold it can hold.
    value = std::clamp<std::int64_t>(TRY(TMCtstepHelper(*mcu_tmc_, *velocity, stepper_.get(), nullptr)), lo, hi);
  }
  // Returns the whole register with the field merged in, so its other fields keep their values.
  // The cache keeps the change and INIT_TMC will send it again.
  const std::uint32_t reg_val = Fields().SetField(field, *value);
  auto th = TRY(LookupToolhead());
  return mcu_tmc_->SetRegister(*reg, reg_val, th->GetLastMoveTime());
}

// Without parameters it only reports. A run current of 0 is accepted, but a hold current must be
// above 0; both are capped at the driver's maximum.
common::Status TMCCommandHelper::CmdSetTmcCurrent(gcode::GCodeCommand& gcmd) {
  CurrentInfo cur = current_helper_->GetCurrent();
  std::optional<double> run, hold;
  if (gcmd.GetOptional("CURRENT")) {
    run = TRY(gcmd.GetFloatOpts("CURRENT", 0, false, {gcode::Min(0.), gcode::Max(cur.MaxCurrent)}));
  }
  if (gcmd.GetOptional("HOLDCURRENT")) {
    hold = TRY(gcmd.GetFloatOpts("HOLDCURRENT", 0, false, {gcode::Above(0.), gcode::Max(cur.MaxCurrent)}));
  }
  if (run || hold) {
    auto th = TRY(LookupToolhead());
    // An omitted run current keeps its present value. An omitted hold current passes on the one
    // requested earlier, not the one now in effect.
    RETURN_IF_ERROR(current_helper_->SetCurrent(run.value_or(cur.RunCurrent), hold ? hold : cur.ReqHoldCurrent,
                                                th->GetLastMoveTime()));
    // Read back so that the reply shows what the helper now reports, not the numbers typed in.
    cur = current_helper_->GetCurrent();
  }
  if (cur.HoldCurrent) {
    gcmd.RespondInfo(common::Sprintf("Run Current: %0.2fA Hold Current: %0.2fA", cur.RunCurrent, *cur.HoldCurrent));
  } else {
    gcmd.RespondInfo(common::Sprintf("Run Current: %0.2fA", cur.RunCurrent));
  }
  return common::Ok();
}

common::Status TMCCommandHelper::CmdInitTmc(gcode::GCodeCommand&) {
  logging::Infof("INIT_TMC %s", name_);
  auto th = TRY(LookupToolhead());
  // Sends the cache as it stands: on a virtually disabled driver toff is still 0 there, so this
  // does not switch it on.
  return InitRegisters(th->GetLastMoveTime());
}

common::Status TMCCommandHelper::DumpRegister(gcode::GCodeCommand& gcmd, const std::string& reg) {
  std::uint32_t val = TRY(mcu_tmc_->GetRegister(reg));
  std::string name = reg;
  // The translation may replace both the name and the value, so that the output is decoded as a
  // different register from the one read.
  if (read_translate_) std::tie(name, val) = read_translate_(reg, val);
  gcmd.RespondInfo(Fields().PrettyFormat(name, val));
  return common::Ok();
}

common::Status TMCCommandHelper::CmdDumpTmc(gcode::GCodeCommand& gcmd) {
  logging::Infof("DUMP_TMC %s", name_);
  const RegisterSet& regs = Fields().Registers();
  auto is_read = [&](const std::string& r) {
    return std::find(read_registers_.begin(), read_registers_.end(), r) != read_registers_.end();
  };
  if (auto opt = gcmd.GetOptional("REGISTER")) {
    const std::string reg = gcode::ToUpper(*opt);
    // A register that is not in the read list is shown from the cache, as last set here. One in
    // the list is fetched from the chip even when a cached value exists.
    if (regs.Has(reg) && !is_read(reg)) {
      gcmd.RespondInfo(Fields().PrettyFormat(reg, *regs.Get(reg)));
      return common::Ok();
    }
    if (is_read(reg)) return DumpRegister(gcmd, reg);
    return common::Fail(errors::NewCommandError("Unknown register name '%s'", reg));
  }
  gcmd.RespondInfo("========== Write-only registers ==========");
  for (const auto& reg : regs.Keys()) {
    if (!is_read(reg)) gcmd.RespondInfo(Fields().PrettyFormat(reg, *regs.Get(reg)));
  }
  gcmd.RespondInfo("========== Queried registers ==========");
  // The first failed read ends the command with an error, after the lines before it have already
  // been sent.
  for (const auto& reg : read_registers_) RETURN_IF_ERROR(DumpRegister(gcmd, reg));
  return common::Ok();
}

}  // namespace zelto::extras::tmc

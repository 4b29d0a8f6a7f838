#include "motionhost/internal/stepper/stepper.h"


#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/typename.h"

namespace zelto::stepper {

namespace {

using configfile::ConfigWrapper;
using configfile::Default;
using configfile::Min;
using configfile::Max;
using configfile::Above;
using configfile::NoteValid;

constexpr double kDefaultPulseDuration = 0.000002;
constexpr double kMaxStepError = 0.000025;

common::Error StepcompressError() { return errors::New(kError, kStepcompressErrorText); }

bool StartArgTrue(const configfile::Printer& printer, std::string_view key) {
  const value::Value* v = printer.GetStartArgs().Find(key);
  if (v == nullptr) return false;
  if (v->IsBool()) return v->AsBool();
  if (v->IsInt()) return v->AsInt() != 0;
  if (v->IsDouble()) return v->AsDouble() != 0;
  if (v->IsText()) return !v->AsText().empty();
  return !v->IsNull();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Constants and query responses arrive with the width of their wire type, or as texts.
namespace {

std::optional<long long> ParseIntTrimmed(std::string_view s) {
  std::string t(Trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  long long r = std::strtoll(t.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return r;
}

std::optional<double> ParseFloatTrimmed(std::string_view s) {
  std::string t(Trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double r = std::strtod(t.c_str(), &end);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return r;
}

}  // namespace

std::int64_t ValueToInt(const msgproto::Value& v) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ParseIntTrimmed(x).value_or(0);
        } else if constexpr (std::is_same_v<T, msgproto::NumberText>) {
          return ParseIntTrimmed(x.text).value_or(0);
        } else {
          return 0;
        }
      },
      v.v);
}

double ValueToFloat(const msgproto::Value& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return 0.;
        } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, double>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ParseFloatTrimmed(x).value_or(0.);
        } else if constexpr (std::is_same_v<T, msgproto::NumberText>) {
          return ParseFloatTrimmed(x.text).value_or(0.);
        } else {
          return 0.;
        }
      },
      v.v);
}

std::int64_t RoundHalfAway(double v) {
  if (v >= 0) return static_cast<std::int64_t>(v + 0.5);
  return static_cast<std::int64_t>(v - 0.5);
}

common::Result<double> ParseGearRatio(const ConfigWrapper& config, bool note_valid) {
  const configfile::ValueParser number = [](const std::string& text) -> common::Result<value::Value> {
    auto f = configfile::ParseFloatText(text);
    if (!f) return common::Fail(common::ErrorKind{"parse"}, "not a number");
    return value::Value(*f);
  };
  auto lists = TRY(config.GetLists("gear_ratio", Default(value::List{}), configfile::Seps({":", ","}),
                                   configfile::Parser(number), NoteValid(note_valid)));
  double result = 1.0;
  if (!lists.IsList()) return result;
  for (const auto& pair : lists.AsList()) {
    if (!pair.IsList() || pair.AsList().size() != 2) {
      return common::Fail(errors::NewConfigError("Unable to parse option '%s' in section '%s'", "gear_ratio",
                                                 config.GetName()));
    }
    const auto& p = pair.AsList();
    result *= p[0].AsNumber() / p[1].AsNumber();
  }
  return result;
}

common::Result<StepDistance> ParseStepDistance(const ConfigWrapper& config, std::optional<bool> units_in_radians,
                                               bool note_valid) {
  bool radians = false;
  if (units_in_radians) {
    radians = *units_in_radians;
  } else {
    const auto& fc = config.GetFileConfig();
    radians = fc.HasOption(config.GetName(), "gear_ratio") && !fc.HasOption(config.GetName(), "rotation_distance");
  }
  double rotation_dist = 0;
  if (radians) {
    rotation_dist = 2. * std::numbers::pi;
    TRY(config.Get("gear_ratio", NoteValid(note_valid)));
  } else {
    rotation_dist = TRY(config.GetFloat("rotation_distance", Above(0.), NoteValid(note_valid)));
  }
  const int microsteps = TRY(config.GetInt("microsteps", Min(1), NoteValid(note_valid)));
  const int full_steps =
      TRY(config.GetInt("full_steps_per_rotation", Default(200), Min(1), NoteValid(note_valid)));
  if (full_steps % 4 != 0) {
    return common::Fail(
        errors::NewConfigError("full_steps_per_rotation invalid in section '%s'", config.GetName()));
  }
  const double gearing = TRY(ParseGearRatio(config, note_valid));
  return StepDistance{rotation_dist, static_cast<double>(full_steps) * microsteps * gearing};
}

common::Result<std::shared_ptr<MCUStepper>> PrinterStepper(const ConfigWrapper& config,
                                                           std::optional<bool> units_in_radians) {
  configfile::Printer* printer = config.GetPrinter();
  auto pins_obj = TRY(printer->LookupObject("pins"));
  auto* ppins = dynamic_cast<pins::PrinterPins*>(pins_obj.get());
  if (ppins == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  }
  const std::string step_desc = TRY(config.Get("step_pin"));
  auto step_pin = TRY(ppins->LookupPin(step_desc, true, false));
  const std::string dir_desc = TRY(config.Get("dir_pin"));
  auto dir_pin = TRY(ppins->LookupPin(dir_desc, true, false));
  bool radians = false;
  if (units_in_radians) {
    radians = *units_in_radians;
  } else {
    const auto& fc = config.GetFileConfig();
    radians = fc.HasOption(config.GetName(), "gear_ratio") && !fc.HasOption(config.GetName(), "rotation_distance");
  }
  const StepDistance sd = TRY(ParseStepDistance(config, radians, true));
  std::optional<double> pulse;
  if (config.GetFileConfig().HasOption(config.GetName(), "step_pulse_duration")) {
    pulse = TRY(config.GetFloat("step_pulse_duration", Min(0.), Max(.001)));
  }
  auto stepper = TRY(MCUStepper::New(config, *step_pin, *dir_pin, sd.rotation_distance, sd.steps_per_rotation,
                                     pulse, radians));
  for (const char* name : {"stepper_enable", "force_move", "motion_report"}) {
    auto obj = TRY(printer->LoadObject(config, name));
    auto* registrar = dynamic_cast<StepperRegistrar*>(obj.get());
    if (registrar == nullptr) {
      return common::Fail(errors::NewConfigError("Internal error: %s object has wrong type", std::string(name)));
    }
    RETURN_IF_ERROR(registrar->RegisterStepper(config, stepper));
  }
  return stepper;
}

namespace {

// Stands in for the stepper in the motion-queuing object's callback list, so that the
// list does not keep the stepper alive.
class ActiveFlushProxy final : public motion::StepFlushCallback {
 public:
  explicit ActiveFlushProxy(std::weak_ptr<MCUStepper> stepper) : stepper_(std::move(stepper)) {}
  void FlushCallback(double must_flush_time, double max_step_gen_time) override {
    if (auto s = stepper_.lock()) s->FlushCallback(must_flush_time, max_step_gen_time);
  }

 private:
  std::weak_ptr<MCUStepper> stepper_;
};

}  // namespace

common::Result<std::shared_ptr<MCUStepper>> MCUStepper::New(const ConfigWrapper& config,
                                                            const pins::PinParams& step_pin,
                                                            const pins::PinParams& dir_pin, double rotation_dist,
                                                            double steps_per_rotation,
                                                            std::optional<double> step_pulse_duration,
                                                            bool units_in_radians) {
  std::shared_ptr<MCUStepper> s(new MCUStepper());
  s->printer_ = config.GetPrinter();
  s->name_ = config.GetName();
  s->is_time_calculator_ = StartArgTrue(*s->printer_, "time_calculator");
  s->rotation_dist_ = rotation_dist;
  s->steps_per_rotation_ = steps_per_rotation;
  s->step_pulse_duration_ = step_pulse_duration;
  s->units_in_radians_ = units_in_radians;
  s->step_dist_ = rotation_dist / steps_per_rotation;
  s->step_pin_ = step_pin.Pin;
  s->invert_step_ = step_pin.Invert;
  s->dir_pin_ = dir_pin.Pin;
  s->invert_dir_ = dir_pin.Invert;
  s->orig_invert_dir_ = dir_pin.Invert;

  s->mcu_ = dynamic_cast<mcu::MCU*>(step_pin.Chip);
  if (s->mcu_ == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: step pin chip is not an mcu"));
  }
  s->oid_ = s->mcu_->CreateOid();
  std::weak_ptr<MCUStepper> weak = s;
  s->mcu_->RegisterConfigCallback([weak]() -> common::Status {
    if (auto self = weak.lock()) return self->BuildConfig();
    return common::Ok();
  });
  if (dir_pin.Chip != step_pin.Chip) {
    return common::Fail(errors::NewConfigError("Stepper dir pin must be on same mcu as step pin"));
  }

  auto mq_obj = TRY(s->printer_->LoadObject(config, "motion_queuing"));
  s->motion_queuing_ = std::dynamic_pointer_cast<StepperMotionQueuing>(mq_obj);
  if (!s->motion_queuing_) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T in %s",
                                               GoTypeName(mq_obj.get()), s->name_));
  }
  s->syncemitter_ = s->motion_queuing_->AllocateSyncEmitter(*s->mcu_, s->name_);
  s->stepqueue_ = s->syncemitter_ ? s->syncemitter_.GetStepCompress() : chelper::StepCompress{};
  if (!s->is_time_calculator_ && s->stepqueue_) s->stepqueue_.SetInvertSdir(s->invert_dir_);
  s->flush_proxy_ = std::make_shared<ActiveFlushProxy>(weak);

  s->printer_->RegisterEventHandler("zelto:connect",
                                    [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                      auto self = weak.lock();
                                      return EventResult(self ? self->QueryMcuPosition() : common::Ok());
                                    });
  s->ignore_dir_ = TRY(config.GetInt("ignore_dir", Default(0)));
  return s;
}

MCUStepper::~MCUStepper() {
  if (syncemitter_ && stepper_kinematics_) syncemitter_.SetStepperKinematics({});
  for (auto& sk : owned_kinematics_) sk.Free();
}

std::string MCUStepper::GetShortName() const {
  if (name_.starts_with("stepper") && name_.size() > 7) return name_.substr(8);
  return name_;
}

std::pair<double, bool> MCUStepper::GetPulseDuration() const {
  return {step_pulse_duration_.value_or(0.), step_both_edge_};
}

void MCUStepper::SetupDefaultPulseDuration(double pulse_duration, bool step_both_edge) {
  if (!step_pulse_duration_) step_pulse_duration_ = pulse_duration;
  req_step_both_edge_ = step_both_edge;
}

common::Status MCUStepper::BuildConfig() {
  if (is_time_calculator_) {
    set_ignore_dir_ = mcu_->TryLookupCommand("set_ignore_dir oid=%c value=%c");
    return common::Ok();
  }
  double pulse = step_pulse_duration_.value_or(kDefaultPulseDuration);
  const auto constants = mcu_->GetConstants();
  auto constant = [&](const char* name) -> std::int64_t {
    auto it = constants.find(name);
    return it == constants.end() ? 0 : ValueToInt(it->second);
  };
  const std::int64_t ssbe = constant("STEPPER_STEP_BOTH_EDGE");
  const std::int64_t sbe = constant("STEPPER_BOTH_EDGE");
  const std::int64_t sou = constant("STEPPER_OPTIMIZED_UNSTEP");
  bool want_both_edges = req_step_both_edge_;
  if (pulse > .000000500 || (sbe != 0 && pulse > .000000150) || (sbe == 0 && ssbe == 0) || sou != 0) {
    want_both_edges = false;
  }
  if (ssbe == 0 && DeprecateMcuCodeFn) DeprecateMcuCodeFn(*mcu_, "STEPPER_STEP_BOTH_EDGE");
  int invert_step = invert_step_;
  if (want_both_edges) {
    step_both_edge_ = true;
    invert_step = -1;
    invert_step_ = -1;
    if (sbe != 0) pulse = 0.;
  }
  const double freq = mcu_->McuFreq();
  const auto step_pulse_ticks = static_cast<std::int64_t>(pulse * freq);
  if (!mcu_->IsSimulated()) {
    mcu_->AddConfigCmd(common::Sprintf(
        "config_stepper oid=%d step_pin=%s dir_pin=%s invert_step=%d step_pulse_ticks=%d ignore_dir=%d", oid_,
        step_pin_, dir_pin_, invert_step, step_pulse_ticks, ignore_dir_));
    mcu_->AddConfigCmd(common::Sprintf("reset_step_clock oid=%d clock=0", oid_), false, true);
  }
  auto step_cmd = TRY(mcu_->LookupCommand("queue_step oid=%c interval=%u count=%hu add=%hi"));
  auto dir_cmd = TRY(mcu_->LookupCommand("set_next_step_dir oid=%c dir=%c"));
  auto reset_cmd = TRY(mcu_->LookupCommand("reset_step_clock oid=%c clock=%u"));
  reset_cmd_tag_ = static_cast<std::int32_t>(reset_cmd->GetCommandTag());
  get_position_cmd_ =
      TRY(mcu_->LookupQueryCommand("stepper_get_position oid=%c", "stepper_position oid=%c pos=%i", oid_));
  set_ignore_dir_ = mcu_->TryLookupCommand("set_ignore_dir oid=%c value=%c");
  const auto max_error = static_cast<std::uint32_t>(kMaxStepError * freq);
  if (stepqueue_) {
    stepqueue_.Fill(static_cast<std::uint32_t>(oid_), max_error, static_cast<std::int32_t>(step_cmd->GetCommandTag()),
                    static_cast<std::int32_t>(dir_cmd->GetCommandTag()));
  }
  return common::Ok();
}

common::Status MCUStepper::QueryMcuPosition() {
  if (is_time_calculator_ || mcu_->IsFileOutput() || !get_position_cmd_) return common::Ok();
  auto params = TRY(get_position_cmd_->Send({msgproto::Value(oid_)}));
  std::int64_t last_pos = 0;
  if (auto it = params.find("pos"); it != params.end()) last_pos = ValueToInt(it->second);
  if (invert_dir_) last_pos = -last_pos;
  double receive_time = 0;
  if (auto it = params.find("#receive_time"); it != params.end()) receive_time = ValueToFloat(it->second);
  const double print_time = mcu_->IsSimulated() ? receive_time : mcu_->EstimatedPrintTime(receive_time);
  const std::uint64_t clock = PrintTimeToClock(print_time);
  if (stepqueue_ && stepqueue_.SetLastPosition(clock, last_pos) != 0) {
    return common::Fail(StepcompressError());
  }
  SetMcuPosition(last_pos);
  const value::Value args[] = {value::Value::Object(shared_from_this())};
  for (auto& r : printer_->SendEvent("stepper:sync_mcu_position", args)) {
    if (!r) return common::Fail(r.error());
  }
  return common::Ok();
}

std::uint64_t MCUStepper::PrintTimeToClock(double print_time) const {
  if (mcu_->IsSimulated()) return static_cast<std::uint64_t>(print_time * 1000000.);
  return mcu_->PrintTimeToClock(print_time);
}

void MCUStepper::NoteHomingEnd() {
  if (is_time_calculator_) return;
  if (stepqueue_ && stepqueue_.Reset(0) != 0) common::Raise(StepcompressError());
  if (syncemitter_) {
    syncemitter_.QueueMsg(0, {static_cast<std::uint32_t>(reset_cmd_tag_), static_cast<std::uint32_t>(oid_), 0u});
  }
  auto st = QueryMcuPosition();
  if (!st) common::Raise(st.error());
}

void MCUStepper::Rebase(std::int64_t mcu_pos) {
  mcu_position_offset_ = static_cast<double>(mcu_pos) * step_dist_ - GetCommandedPosition();
}

void MCUStepper::SetRotationDistance(double rotation_dist) {
  const std::int64_t p = GetMcuPosition();
  rotation_dist_ = rotation_dist;
  step_dist_ = rotation_dist / steps_per_rotation_;
  if (stepper_kinematics_) chelper::ItersolveSetTrapq(stepper_kinematics_, trapq_, step_dist_);
  Rebase(p);
}

void MCUStepper::SetDirInverted(bool invert) {
  const int v = invert ? 1 : 0;
  if (v == invert_dir_) return;
  invert_dir_ = v;
  if (!is_time_calculator_ && stepqueue_) stepqueue_.SetInvertSdir(static_cast<std::uint32_t>(v));
  const value::Value args[] = {value::Value::Object(shared_from_this())};
  printer_->SendEvent("stepper:set_dir_inverted", args);
}

void MCUStepper::SetupItersolve(ItersolveAlloc alloc) {
  itersolve_alloc_ = std::move(alloc);
  chelper::StepperKinematics sk = itersolve_alloc_();
  if (sk) owned_kinematics_.push_back(sk);
  SetStepperKinematics(sk);
}

chelper::StepperKinematics MCUStepper::SetStepperKinematics(chelper::StepperKinematics sk) {
  const std::int64_t p = stepper_kinematics_ ? GetMcuPosition() : 0;
  const chelper::StepperKinematics old = stepper_kinematics_;
  stepper_kinematics_ = sk;
  if (syncemitter_) syncemitter_.SetStepperKinematics(sk);
  if (sk) chelper::ItersolveSetTrapq(sk, trapq_, step_dist_);
  Rebase(p);
  return old;
}

chelper::Trapq MCUStepper::SetTrapq(chelper::Trapq tq) {
  if (stepper_kinematics_) chelper::ItersolveSetTrapq(stepper_kinematics_, tq, step_dist_);
  const chelper::Trapq old = trapq_;
  trapq_ = tq;
  return old;
}

double MCUStepper::CalcPositionFromCoord(double x, double y, double z) const {
  if (!stepper_kinematics_) return 0;
  return chelper::ItersolveCalcPositionFromCoord(stepper_kinematics_, x, y, z);
}

void MCUStepper::SetPosition(double x, double y, double z) {
  const std::int64_t p = GetMcuPosition();
  if (stepper_kinematics_) chelper::ItersolveSetPosition(stepper_kinematics_, x, y, z);
  Rebase(p);
}

double MCUStepper::GetCommandedPosition() const {
  if (!stepper_kinematics_) return 0;
  return chelper::ItersolveGetCommandedPos(stepper_kinematics_);
}

double MCUStepper::CalcPositionAt(double print_time) const {
  if (!stepper_kinematics_) return 0;
  return chelper::ItersolveCalcPositionAt(stepper_kinematics_, print_time);
}

std::int64_t MCUStepper::GetMcuPosition() const { return GetMcuPosition(GetCommandedPosition()); }

std::int64_t MCUStepper::GetMcuPosition(double commanded_pos) const {
  return RoundHalfAway((commanded_pos + mcu_position_offset_) / step_dist_);
}

void MCUStepper::SetMcuPosition(std::int64_t mcu_pos) { Rebase(mcu_pos); }

double MCUStepper::McuToCommandedPosition(std::int64_t mcu_pos) const {
  return static_cast<double>(mcu_pos) * step_dist_ - mcu_position_offset_;
}

std::int64_t MCUStepper::GetPastMcuPosition(double print_time) const {
  if (is_time_calculator_ || !stepqueue_) return GetMcuPosition(CalcPositionAt(print_time));
  chelper::StepCompress sc = stepqueue_;
  return sc.FindPastPosition(PrintTimeToClock(print_time));
}

std::vector<chelper::StepHistorySteps> MCUStepper::DumpSteps(int count, std::uint64_t start_clock,
                                                             std::uint64_t end_clock) const {
  if (is_time_calculator_ || !stepqueue_) return {};
  chelper::StepCompress sc = stepqueue_;
  return sc.ExtractOld(count, start_clock, end_clock);
}

common::Status MCUStepper::ResetStepQueue(std::uint64_t last_step_clock) {
  if (is_time_calculator_ || !stepqueue_) return common::Ok();
  if (stepqueue_.Reset(last_step_clock) != 0) return common::Fail(StepcompressError());
  return common::Ok();
}

common::Status MCUStepper::SetLastPosition(std::uint64_t clock, std::int64_t position) {
  // Calculator mode has no compressor to tell.
  if (!stepqueue_) return common::Ok();
  if (stepqueue_.SetLastPosition(clock, position) != 0) return common::Fail(StepcompressError());
  return common::Ok();
}

void MCUStepper::SetIgnoreDir(bool value) {
  if (!set_ignore_dir_) return;
  set_ignore_dir_->Send({msgproto::Value(oid_), msgproto::Value(value ? 1 : 0)});
}

void MCUStepper::AddActiveCallback(ActiveCallback cb) {
  active_callbacks_.push_back(std::move(cb));
  if (active_callbacks_.size() == 1) motion_queuing_->RegisterFlushCallback(flush_proxy_, false);
}

double MCUStepper::CheckActive(double flush_time) const {
  if (!stepper_kinematics_) return 0;
  return chelper::ItersolveCheckActive(stepper_kinematics_, flush_time);
}

bool MCUStepper::IsActiveAxis(char axis) const {
  if (!stepper_kinematics_) return false;
  return chelper::ItersolveIsActiveAxis(stepper_kinematics_, axis);
}

void MCUStepper::FlushCallback(double /*must_flush_time*/, double max_step_gen_time) {
  const double t = CheckActive(max_step_gen_time);
  if (t == 0) return;
  motion_queuing_->UnregisterFlushCallback(flush_proxy_);
  std::vector<ActiveCallback> cbs = std::move(active_callbacks_);
  active_callbacks_.clear();
  for (auto& cb : cbs) cb(t);
}

}  // namespace zelto::stepper

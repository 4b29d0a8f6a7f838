/*
 * Wraps the kinematics of each eligible stepper in an input-shaper kinematics and feeds it the
 * pulses of the x, y and z axes. Settings flow from the configuration or SET_INPUT_SHAPER into the
 * per-axis parameters, are turned into pulses there, and reach the steppers through
 * UpdateInputShaping, which flushes step generation first. Wrappers are created on first use, kept
 * in a list for reuse and freed with the object. Nothing is installed until the connect event,
 * since the tool head is looked up then. Disabling and enabling swap the pulses in and out without
 * touching the configured parameters.
 */
#include "motionhost/internal/extras/input_shaper/input_shaper.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::input_shaper {

using configfile::Default;
using configfile::Max;
using configfile::Min;

namespace {
ErrorFn ConfigErrorFn() {
  return [](const std::string& f, const std::string& a) { return errors::NewConfigError(f, a); };
}
ErrorFn CommandErrorFn() {
  return [](const std::string& f, const std::string& a) { return errors::NewCommandError(f, a); };
}
std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative char values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(const std::string& s) { return gcode::ToUpper(s); }
}  // namespace

// The general shaper_type is only the default here, so shaper_type_x overrides it for x. The type
// is resolved first because the damping limit depends on it.
common::Result<InputShaperParams> InputShaperParams::New(const std::string& axis,
                                                         const configfile::ConfigWrapper& config) {
  InputShaperParams p;
  p.axis_ = axis;
  const std::string type = TRY(config.Get("shaper_type", Default(value::Value("mzv"))));
  p.shaper_type_ = TRY(config.Get("shaper_type_" + axis, Default(value::Value(type))));
  const auto* cfg = shaper_defs::GetShaperCfg(p.shaper_type_);
  if (cfg == nullptr) return common::Fail(errors::NewConfigError("Unsupported shaper type: %s", p.shaper_type_));
  p.damping_ratio_ =
      TRY(config.GetFloat("damping_ratio_" + axis, Default(0.1), Min(0.), Max(cfg->MaxDampingRatio)));
  p.shaper_freq_ = TRY(config.GetFloat("shaper_freq_" + axis, Default(0.), Min(0.)));
  // The pulses are discarded; this call only makes a bad combination fail while the configuration
  // is read.
  RETURN_IF_ERROR(p.GetShaper(std::nullopt, std::nullopt, std::nullopt, ConfigErrorFn()));
  return p;
}

common::Result<shaper_defs::Pulses> InputShaperParams::GetShaper(std::optional<std::string> type,
                                                                 std::optional<double> freq,
                                                                 std::optional<double> damping,
                                                                 const ErrorFn& error_fn) const {
  const double f = freq.value_or(shaper_freq_);
  // Frequency 0 means unshaped and returns before the type or damping is looked at.
  if (f == 0.) return shaper_defs::Pulses{};
  auto p = TRY(shaper_defs::InitShaper(type.value_or(shaper_type_), f, damping.value_or(damping_ratio_), error_fn));
  if (!p) return shaper_defs::Pulses{};
  return *p;
}

// Unlike in the configuration, the general SHAPER_TYPE wins over the per-axis parameter. The
// fields are assigned only after every check has passed, so a refused command leaves this axis as
// it was.
common::Status InputShaperParams::Update(gcode::GCodeCommand& gcmd) {
  const std::string ax = Upper(axis_);
  std::string type = shaper_type_;
  if (auto t = gcmd.GetOptional("SHAPER_TYPE")) {
    type = *t;
  } else if (auto t2 = gcmd.GetOptional("SHAPER_TYPE_" + ax)) {
    type = *t2;
  }
  type = Lower(type);
  const auto* cfg = shaper_defs::GetShaperCfg(type);
  if (cfg == nullptr) return common::Fail(errors::NewCommandError("Unsupported shaper type: %s", type));
  const double damping = TRY(gcmd.GetFloatDefault("DAMPING_RATIO_" + ax, damping_ratio_, {gcode::Min(0.)}));
  // The stored ratio is checked too when none is given, so changing only the type can fail if the
  // old ratio exceeds the new type's maximum.
  if (damping > cfg->MaxDampingRatio) {
    return common::Fail(errors::NewCommandError("Too high value of damping_ratio=%.3f for shaper %s on axis %c",
                                                damping, type, ax.front()));
  }
  const double freq = TRY(gcmd.GetFloatDefault("SHAPER_FREQ_" + ax, shaper_freq_, {gcode::Min(0.)}));
  RETURN_IF_ERROR(GetShaper(type, freq, damping, CommandErrorFn()));
  damping_ratio_ = damping;
  shaper_type_ = type;
  shaper_freq_ = freq;
  return common::Ok();
}

std::vector<std::pair<std::string, std::string>> InputShaperParams::StatusPairs() const {
  return {{"shaper_type", shaper_type_},
          {"shaper_freq", common::Sprintf("%.3f", shaper_freq_)},
          {"damping_ratio", common::Sprintf("%.6f", damping_ratio_)}};
}

common::Result<AxisInputShaper> AxisInputShaper::New(const std::string& axis, const configfile::ConfigWrapper& config) {
  AxisInputShaper a;
  a.axis_ = axis;
  a.params_ = TRY(InputShaperParams::New(axis, config));
  a.pulses_ = TRY(a.params_.GetShaper(std::nullopt, std::nullopt, std::nullopt, ConfigErrorFn()));
  return a;
}

// Recomputes the pulses only; the steppers see them once UpdateInputShaping has run.
common::Status AxisInputShaper::Update(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(params_.Update(gcmd));
  pulses_ = TRY(params_.GetShaper(std::nullopt, std::nullopt, std::nullopt, CommandErrorFn()));
  // The last command wins: pulses saved by an earlier disabling (a resonance test, a
  // refused pulse set) must not come back over these when shaping is enabled again.
  saved_.reset();
  return common::Ok();
}

bool AxisInputShaper::SetShaperKinematics(chelper::StepperKinematics sk) {
  if (chelper::InputShaperSetShaperParams(sk, axis_[0], pulses_.A, pulses_.T) == 0) return true;
  // Disabling parks the refused pulses in saved_ and empties the current ones; the empty set is
  // then handed to this kinematics so that it does not keep a former shaper.
  DisableShaping();
  chelper::InputShaperSetShaperParams(sk, axis_[0], {}, {});
  return false;
}

void AxisInputShaper::DisableShaping() {
  // Repeated calls are harmless to the saved set: the second finds saved_ filled and keeps it. An
  // axis that was unshaped saves nothing, so enabling later leaves it unshaped.
  if (!saved_ && IsEnabled()) saved_ = pulses_;
  pulses_ = {};
}

void AxisInputShaper::EnableShaping() {
  // Nothing saved means the axis was never disabled or got new settings since, and its current
  // pulses stand.
  if (!saved_) return;
  pulses_ = *saved_;
  saved_.reset();
}

void AxisInputShaper::Report(gcode::GCodeCommand& gcmd) const {
  std::string line;
  for (const auto& [k, v] : params_.StatusPairs()) {
    if (!line.empty()) line += " ";
    // Builds entries such as "shaper_freq_x:40.000", joined by spaces into one line.
    line += k + "_" + axis_ + ":" + v;
  }
  gcmd.RespondInfo(line);
}

common::Result<std::shared_ptr<InputShaper>> InputShaper::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<InputShaper> is(new InputShaper(printer));
  for (const char* axis : {"x", "y", "z"}) is->shapers_.push_back(TRY(AxisInputShaper::New(axis, config)));
  std::weak_ptr<InputShaper> weak = is;
  // Adapts a member function without arguments to an event handler. Its error is passed on to the
  // event's sender, and a destroyed object counts as success.
  auto handler = [weak](common::Status (InputShaper::*fn)()) -> configfile::EventHandler {
    return [weak, fn](std::span<const value::Value>) -> common::Result<value::Value> {
      auto self = weak.lock();
      common::Status st = self ? ((*self).*fn)() : common::Ok();
      if (!st) return common::Fail(st.error());
      return common::Result<value::Value>{};
    };
  };
  printer->RegisterEventHandler("zelto:connect", handler(&InputShaper::Connect));
  printer->RegisterEventHandler("dual_carriage:update_kinematics", handler(&InputShaper::UpdateKinematics));
  auto gobj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "SET_INPUT_SHAPER",
      [weak](gcode::GCodeCommand& gcmd) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetInputShaper(gcmd) : common::Ok();
      },
      {gcode::Desc("Set cartesian parameters for input shaper")}));
  return is;
}

// The installed kinematics live as long as this object; the printer objects (and with
// them the steppers) are torn down together when a cycle ends, after step generation
// has stopped.
InputShaper::~InputShaper() {
  for (auto& sk : is_sks_) sk.Free();
}

namespace {
common::Result<std::shared_ptr<stepper_enable::ToolheadInterface>> LookupToolhead(printer::Printer& printer) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  return stepper_enable::AsToolheadInterface(obj);
}
}  // namespace

void InputShaper::CheckScanWindows() {
  if (auto mq = printer_->LookupAs<motion_queuing::PrinterMotionQueuing>("motion_queuing")) {
    mq->CheckStepGenerationScanWindows();
  }
}

// Returns the wrapper for a stepper, installing it on first use, or nullopt if its kinematics
// cannot be shaped.
std::optional<chelper::StepperKinematics> InputShaper::GetInputShaperStepperKinematics(stepper::MCUStepper& s) {
  const chelper::StepperKinematics current = s.GetStepperKinematics();
  for (const auto& sk : is_sks_) {
    // The stepper already runs on one of our wrappers; wrapping it again would apply the shaping
    // twice.
    if (sk.sk == current.sk) return sk;
  }
  chelper::StepperKinematics is_sk = chelper::InputShaperAlloc();
  // Installing the wrapper yields the kinematics it replaces, which the wrapper then needs as its
  // inner one.
  const chelper::StepperKinematics orig = s.SetStepperKinematics(is_sk);
  if (chelper::InputShaperSetSk(is_sk, orig) < 0) {
    // Kinematics that move none of x, y, z (an extruder stepper) stay unshaped.
    s.SetStepperKinematics(orig);
    is_sk.Free();
    return std::nullopt;
  }
  orig_sks_.push_back(orig);
  is_sks_.push_back(is_sk);
  return is_sk;
}

common::Status InputShaper::UpdateInputShaping(const ErrorFn& error_fn) {
  auto toolhead = TRY(LookupToolhead(*printer_));
  // Steps for moves already queued are generated with the old pulses before any of them change.
  toolhead->FlushStepGeneration();
  std::vector<std::string> failed;
  for (const auto& s : toolhead->GetKinematics()->GetSteppers()) {
    // A stepper with no motion queue attached has nothing to shape.
    if (!s->GetTrapq()) continue;
    auto is_sk = GetInputShaperStepperKinematics(*s);
    if (!is_sk) continue;
    for (auto& shaper : shapers_) {
      // Once refused, an axis is skipped for the remaining steppers, so its name appears once in
      // the message.
      if (std::find(failed.begin(), failed.end(), shaper.GetName()) != failed.end()) continue;
      if (!shaper.SetShaperKinematics(*is_sk)) failed.push_back(shaper.GetName());
    }
  }
  // Runs before the failure return as well, because some pulses may have changed even when others
  // were refused.
  CheckScanWindows();
  if (failed.empty()) return common::Ok();
  std::string names;
  for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
  return common::Fail(error_fn("Failed to configure shaper(s) %s with given parameters", names));
}

common::Status InputShaper::Connect() {
  // The result is unused; a missing tool head fails here before connected_ is set.
  RETURN_IF_ERROR(LookupToolhead(*printer_));
  connected_ = true;
  if (printer_->LookupObjectDefault("dual_carriage", nullptr)) {
    for (const auto& s : shapers_) {
      if (s.IsEnabled()) {
        return common::Fail(errors::NewConfigError(
            "Input shaper parameters cannot be configured via [input_shaper] section with dual_carriage(s)  enabled. "
            "Refer to Zeltor documentation on how  to configure input shaper for dual_carriage(s)."));
      }
    }
    // With a dual carriage and no shaping configured, no wrappers are installed yet;
    // UpdateKinematics or a later shaping command does that.
    return common::Ok();
  }
  return UpdateInputShaping(ConfigErrorFn());
}

common::Status InputShaper::UpdateKinematics() {
  // Kinematics updates can arrive before the connect event, when there is no shaping to refresh.
  if (!connected_) return common::Ok();
  auto toolhead = TRY(LookupToolhead(*printer_));
  toolhead->FlushStepGeneration();
  for (const auto& s : toolhead->GetKinematics()->GetSteppers()) {
    if (!s->GetTrapq()) continue;
    // Steppers not wrapped so far get their wrapper here, and the wrapper is then refreshed from
    // its inner kinematics.
    if (auto is_sk = GetInputShaperStepperKinematics(*s)) chelper::InputShaperUpdateSk(*is_sk);
  }
  CheckScanWindows();
  return common::Ok();
}

common::Status InputShaper::DisableShaping() {
  for (auto& s : shapers_) s.DisableShaping();
  return UpdateInputShaping(ConfigErrorFn());
}

// Settings changed by SET_INPUT_SHAPER while shaping was disabled stay in force, since that
// command drops the saved pulses.
common::Status InputShaper::EnableShaping() {
  for (auto& s : shapers_) s.EnableShaping();
  return UpdateInputShaping(ConfigErrorFn());
}

// Without parameters it only reports. Otherwise all three axes are updated first and then applied
// together.
common::Status InputShaper::CmdSetInputShaper(gcode::GCodeCommand& gcmd) {
  if (!gcmd.GetCommandParameters().empty()) {
    // A command that fails changes nothing: a shaper the step generator refuses is not
    // reported as the axis's setting while the axis would run unshaped, and the axes go
    // on with the shaping they had.
    const std::vector<AxisInputShaper> before = shapers_;
    common::Status st = common::Ok();
    for (auto& s : shapers_) {
      // Axes before the failing one have already changed by now, which is why the whole list is
      // rolled back below.
      if (st = s.Update(gcmd); !st) break;
    }
    if (st) st = UpdateInputShaping(CommandErrorFn());
    if (!st) {
      // The copy holds the saved pulses too, so a pending disable survives the failed command.
      // Applying it again is needed because some steppers may already run the new pulses.
      shapers_ = before;
      if (auto back = UpdateInputShaping(CommandErrorFn()); !back) {
        logging::Errorf("input_shaper: the previous shaping could not be restored: %s", back.error().Message());
      }
      // The caller gets the original error; trouble while restoring only reaches the log.
      return st;
    }
  }
  for (const auto& s : shapers_) {
    // The x and y axes are reported even when unshaped, z only when it is shaped.
    if (s.GetName() != "shaper_z" || s.IsEnabled()) s.Report(gcmd);
  }
  return common::Ok();
}

void Register() {
  printer::RegisterModule("input_shaper", printer::Module{[](const configfile::ConfigWrapper& c)
                                                              -> common::Result<configfile::ObjectPtr> {
                                                            return configfile::ObjectPtr(TRY(InputShaper::New(c)));
                                                          },
                                                          nullptr});
}

}  // namespace zelto::extras::input_shaper

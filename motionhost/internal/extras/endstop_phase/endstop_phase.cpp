#include "motionhost/internal/extras/endstop_phase/endstop_phase.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/extras/tmc2208/tmc2208.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::extras::endstop_phase {

using configfile::Above;
using configfile::Default;
using configfile::NoteValid;

namespace {

const char* const kDriverKinds[] = {"tmc2130", "tmc2208", "tmc2209", "tmc2240", "tmc2660", "tmc5160"};

bool DebugOutput(const configfile::Printer& printer) {
  const value::Value* v = printer.GetStartArgs().Find("debugoutput");
  return v != nullptr && !v->IsNull();
}

// The UART drivers' object reports its phase without the shared interface.
class Tmc2208Phase final : public tmc::PhaseOffsetSource {
 public:
  explicit Tmc2208Phase(std::shared_ptr<tmc2208::TMCDriver> d) : d_(std::move(d)) {}
  std::pair<std::optional<int>, int> GetPhaseOffset() const override { return d_->GetPhaseOffset(); }

 private:
  std::shared_ptr<tmc2208::TMCDriver> d_;
};

// The homing event's arguments: the homing state and its rails.
struct RailsEvent {
  std::shared_ptr<homing::Homing> state;
  std::shared_ptr<std::vector<kinematics::RailPtr>> rails;
};
common::Result<RailsEvent> ReadRailsEvent(std::span<const value::Value> args) {
  RailsEvent e;
  if (args.size() >= 2) {
    e.state = args[0].AsObject<homing::Homing>();
    e.rails = args[1].AsObject<std::vector<kinematics::RailPtr>>();
  }
  if (!e.state || !e.rails) return common::Fail(errors::NewCommandError("Internal error: homing event has wrong type"));
  return e;
}

}  // namespace

int Mod(long long v, int n) {
  const long long r = v % n;
  return static_cast<int>(r < 0 ? r + n : r);
}

int ConvertPhase(int p, int ps, int phases) {
  return Mod(static_cast<long long>(std::trunc(static_cast<double>(p) / ps * phases + 0.5)), phases);
}

std::shared_ptr<const tmc::PhaseOffsetSource> PhaseSourceOf(const configfile::ObjectPtr& driver) {
  if (auto source = std::dynamic_pointer_cast<const tmc::PhaseOffsetSource>(driver)) return source;
  if (auto uart = std::dynamic_pointer_cast<tmc2208::TMCDriver>(driver)) return std::make_shared<Tmc2208Phase>(uart);
  return nullptr;
}

// ---- Tracker ------------------------------------------------------------------------

void PhaseCalc::LookupTmc() {
  for (const char* kind : kDriverKinds) {
    auto source = PhaseSourceOf(printer_->LookupObjectDefault(std::string(kind) + " " + name_, nullptr));
    if (!source) continue;
    tmc_ = source;
    if (!phases_) {
      const int driver_phases = source->GetPhaseOffset().second;
      if (driver_phases > 0) phases_ = driver_phases;
    }
    break;
  }
  if (phases_) history_.assign(static_cast<std::size_t>(*phases_), 0);
}

common::Result<int> PhaseCalc::CalcPhase(std::int64_t t) {
  int offset = 0;
  if (tmc_) {
    const std::optional<int> driver_offset = tmc_->GetPhaseOffset().first;
    if (driver_offset) {
      offset = *driver_offset;
    } else if (!DebugOutput(*printer_)) {
      return common::Fail(errors::NewCommandError("Stepper %s phase unknown", name_));
    }
  }
  if (!phases_ || *phases_ == 0) return common::Fail(errors::NewCommandError("Stepper %s phase unknown", name_));
  const int phase = Mod(static_cast<long long>(t) + offset, *phases_);
  if (static_cast<std::size_t>(phase) < history_.size()) ++history_[static_cast<std::size_t>(phase)];
  last_phase_ = phase;
  last_mcu_position_ = t;
  return phase;
}

// ---- Per-stepper section ------------------------------------------------------------

common::Result<std::shared_ptr<EndstopPhase>> EndstopPhase::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<EndstopPhase> ep(new EndstopPhase());
  ep->printer_ = config.GetPrinter();
  ep->name_ = tmc::StepperNameOf(config.GetName());
  const configfile::ConfigWrapper sconfig = config.GetSection(ep->name_);
  const stepper::StepDistance dist = TRY(stepper::ParseStepDistance(sconfig, std::nullopt, false));
  ep->step_dist_ = dist.rotation_distance / dist.steps_per_rotation;
  ep->phases_ = 4 * TRY(sconfig.GetInt("microsteps", NoteValid(false)));
  ep->phase_calc_ = std::make_shared<PhaseCalc>(
      ep->printer_, ep->name_, ep->phases_ > 0 ? std::optional<int>(ep->phases_) : std::nullopt, false);
  std::weak_ptr<EndstopPhase> weak = ep;
  ep->printer_->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->phase_calc_->LookupTmc();
    return common::Result<value::Value>(std::in_place);
  });
  ep->printer_->RegisterEventHandler(
      "homing:home_rails_end", [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self) return common::Result<value::Value>(std::in_place);
        const RailsEvent e = TRY(ReadRailsEvent(args));
        RETURN_IF_ERROR(self->HandleHomeRailsEnd(*e.state, *e.rails));
        return common::Result<value::Value>(std::in_place);
      });
  (void)TRY(ep->printer_->LoadObject(config, "endstop_phase"));
  if (config.GetFileConfig().HasOption(config.GetName(), "trigger_phase")) {
    const std::vector<int> tp = TRY(config.GetIntList("trigger_phase", configfile::Sep("/"), configfile::Count(2)));
    if (tp[0] >= tp[1]) {
      return common::Fail(errors::NewConfigError("Invalid trigger_phase '%s'", TRY(config.Get("trigger_phase"))));
    }
    ep->endstop_phase_ = ConvertPhase(tp[0], tp[1], ep->phases_);
  }
  ep->endstop_align_zero_ = TRY(config.GetBoolean("endstop_align_zero", Default(false)));
  if (config.GetFileConfig().HasOption(config.GetName(), "endstop_accuracy")) {
    ep->endstop_accuracy_ = TRY(config.GetFloat("endstop_accuracy", Above(0.)));
  }
  if (!ep->endstop_accuracy_) {
    ep->endstop_phase_accuracy_ = ep->phases_ / 2 - 1;
  } else if (ep->endstop_phase_) {
    ep->endstop_phase_accuracy_ = static_cast<int>(std::ceil(0.5 * *ep->endstop_accuracy_ / ep->step_dist_));
  } else {
    ep->endstop_phase_accuracy_ = static_cast<int>(std::ceil(*ep->endstop_accuracy_ / ep->step_dist_));
  }
  if (ep->endstop_phase_accuracy_ >= ep->phases_ / 2) {
    return common::Fail(errors::NewConfigError(
        "Endstop for %s is not accurate enough for stepper phase adjustment", ep->name_));
  }
  if (DebugOutput(*ep->printer_)) ep->endstop_phase_accuracy_ = ep->phases_;
  return ep;
}

double AlignZero(int expected_phase, int phases, double step_dist, double position_endstop) {
  const int microsteps = phases / 4;
  const int half = phases / 8;
  const double full_step = step_dist * microsteps;
  const double phase_offset = (Mod(expected_phase + half, microsteps) - half) * step_dist;
  return std::trunc(position_endstop / full_step + 0.5) * full_step - position_endstop + phase_offset;
}

double EndstopPhase::AlignEndstop(const stepper::PrinterRail& rail) const {
  if (!endstop_align_zero_ || !endstop_phase_) return 0.;
  return AlignZero(*endstop_phase_, phases_, step_dist_, rail.GetHomingInfo().PositionEndstop);
}

common::Result<double> EndstopPhase::GetHomedOffset(std::int64_t t) {
  const int phase = TRY(phase_calc_->CalcPhase(t));
  if (!endstop_phase_) {
    logging::Infof("Setting %s endstop phase to %d", name_, phase);
    endstop_phase_ = phase;
    return 0.;
  }
  int delta = Mod(phase - *endstop_phase_, phases_);
  if (delta >= phases_ - endstop_phase_accuracy_) {
    delta -= phases_;
  } else if (delta > endstop_phase_accuracy_) {
    return common::Fail(
        errors::NewCommandError("Endstop %s incorrect phase (got %d vs %d)", name_, phase, *endstop_phase_));
  }
  return delta * step_dist_;
}

namespace {

// The name of the first stepper of the rail's first endstop; empty when there is none.
std::string FirstEndstopStepper(const stepper::PrinterRail& rail) {
  const std::vector<stepper::Endstop> endstops = rail.GetEndstops();
  if (endstops.empty()) return {};
  auto es = std::dynamic_pointer_cast<mcu::Endstop>(endstops.front().endstop);
  if (!es) return {};
  const std::vector<mcu::StepperPtr> steppers = es->GetSteppers();
  return steppers.empty() ? std::string() : steppers.front()->GetName();
}

}  // namespace

common::Status EndstopPhase::HandleHomeRailsEnd(homing::Homing& state, const std::vector<kinematics::RailPtr>& rails) {
  for (const auto& rail : rails) {
    if (FirstEndstopStepper(*rail) != name_) continue;
    const std::int64_t t = state.GetTriggerPosition(name_);
    const double align = AlignEndstop(*rail);
    const double offset = TRY(GetHomedOffset(t));
    state.SetStepperAdjustment(name_, align + offset);
    return common::Ok();
  }
  return common::Ok();
}

// ---- Collector ----------------------------------------------------------------------

common::Result<std::shared_ptr<EndstopPhases>> EndstopPhases::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<EndstopPhases> ep(new EndstopPhases());
  ep->printer_ = config.GetPrinter();
  ep->gcode_ = TRY(output_common::LookupGcode(*ep->printer_));
  std::weak_ptr<EndstopPhases> weak = ep;
  ep->printer_->RegisterEventHandler(
      "homing:home_rails_end", [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self) return common::Result<value::Value>(std::in_place);
        const RailsEvent e = TRY(ReadRailsEvent(args));
        RETURN_IF_ERROR(self->HandleHomeRailsEnd(*e.state, *e.rails));
        return common::Result<value::Value>(std::in_place);
      });
  RETURN_IF_ERROR(ep->gcode_->RegisterCommand(
      "ENDSTOP_PHASE_CALIBRATE",
      [weak](gcode::GCodeCommand& gcmd) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdEndstopPhaseCalibrate(gcmd) : common::Ok();
      },
      {gcode::Desc("Calibrate stepper phase")}));
  return ep;
}

common::Status EndstopPhases::UpdateStepper(const std::string& name, std::int64_t trigger, bool primary) {
  auto it = tracking_.find(name);
  if (it == tracking_.end()) {
    std::shared_ptr<PhaseCalc> calc;
    auto section = std::dynamic_pointer_cast<EndstopPhase>(
        printer_->LookupObjectDefault("endstop_phase " + name, nullptr));
    if (section) {
      calc = section->Calc();
    } else {
      calc = std::make_shared<PhaseCalc>(printer_, name, std::nullopt, true);
      calc->LookupTmc();
    }
    it = tracking_.emplace(name, std::move(calc)).first;
  }
  PhaseCalc& calc = *it->second;
  if (!calc.HasHistory()) return common::Ok();
  if (primary) calc.SetPrimary();
  // A stepper with its own section counts its triggers itself.
  if (calc.StatsOnly()) (void)TRY(calc.CalcPhase(trigger));
  return common::Ok();
}

common::Status EndstopPhases::HandleHomeRailsEnd(homing::Homing& state, const std::vector<kinematics::RailPtr>& rails) {
  for (const auto& rail : rails) {
    const auto steppers = rail->GetSteppers();
    for (std::size_t i = 0; i < steppers.size(); ++i) {
      const std::string name = steppers[i]->GetName();
      RETURN_IF_ERROR(UpdateStepper(name, state.GetTriggerPosition(name), i == 0));
    }
  }
  return common::Ok();
}

PhaseStats ComputeStats(const std::vector<int>& history) {
  const int n = static_cast<int>(history.size());
  PhaseStats out;
  if (n == 0) return out;
  std::vector<int> w = history;
  w.insert(w.end(), history.begin(), history.end());
  const int half = n / 2;
  std::vector<std::pair<long long, int>> costs;
  costs.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int centre = i + half;
    long long cost = 0;
    for (int j = i; j < i + n; ++j) cost += static_cast<long long>(w[static_cast<std::size_t>(j)]) * std::abs(j - centre);
    costs.push_back({cost, centre});
  }
  std::sort(costs.begin(), costs.end());
  const int best = costs.front().second;
  std::vector<int> found;
  for (int j = best - half; j < best + half; ++j) {
    if (w[static_cast<std::size_t>(j)] != 0) found.push_back(j);
  }
  out.best = Mod(best, n);
  if (!found.empty()) {
    out.lo = Mod(found.front(), n);
    out.hi = Mod(found.back(), n);
  }
  return out;
}

std::pair<int, int> EndstopPhases::GenerateStats(const std::string& name, const PhaseCalc& calc) {
  const PhaseStats s = ComputeStats(calc.History());
  const int n = static_cast<int>(calc.History().size());
  gcode_->RespondInfo(common::Sprintf("%s: trigger_phase=%d/%d (range %d to %d)", name, s.best, n, s.lo, s.hi));
  return {s.best, n};
}

common::Status EndstopPhases::CmdEndstopPhaseCalibrate(gcode::GCodeCommand& gcmd) {
  const auto stepper_name = gcmd.GetOptional("STEPPER");
  if (!stepper_name) {
    if (tracking_.empty()) {
      gcmd.RespondInfo("No steppers found. (Be sure to home at least once.)");
      return common::Ok();
    }
    for (const auto& [name, calc] : tracking_) {
      if (calc->IsPrimary()) GenerateStats(name, *calc);
    }
    return common::Ok();
  }
  auto it = tracking_.find(*stepper_name);
  if (it == tracking_.end() || !it->second->HasHistory()) {
    return common::Fail(errors::NewCommandError("Stats not available for stepper %s", *stepper_name));
  }
  const auto [best, phases] = GenerateStats(*stepper_name, *it->second);
  if (!it->second->IsPrimary()) return common::Ok();
  auto obj = TRY(printer_->LookupObject("configfile"));
  auto* configfile = dynamic_cast<configfile::PrinterConfig*>(obj.get());
  if (configfile == nullptr) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  const std::string section = "endstop_phase " + *stepper_name;
  configfile->RemoveSection(section);
  configfile->Set(section, "trigger_phase", value::Value(common::Sprintf("%d/%d", best, phases)));
  gcmd.RespondInfo(
      "The SAVE_CONFIG command will update the printer config\nfile with these parameters and restart the printer.");
  return common::Ok();
}

value::Value EndstopPhases::GetStatus(double) {
  value::Map last_home;
  auto opt = [](const auto& v) { return v ? value::Value(*v) : value::Value(); };
  for (const auto& [name, calc] : tracking_) {
    if (!calc->HasHistory()) continue;
    last_home.Set(name, value::Map{{"phase", opt(calc->LastPhase())},
                                   {"phases", opt(calc->Phases())},
                                   {"mcu_position", opt(calc->LastMcuPosition())}});
  }
  return value::Map{{"last_home", value::Value(std::move(last_home))}};
}

void Register() {
  printer::RegisterModule(
      "endstop_phase",
      printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) { return EndstopPhases::New(c); }),
                      output_common::Loader([](const configfile::ConfigWrapper& c) { return EndstopPhase::New(c); })});
}

}  // namespace zelto::extras::endstop_phase

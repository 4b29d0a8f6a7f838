#include "server/modules/services/module/procedures/heating/heating.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <functional>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services::heating {
namespace {

constexpr char kCancel[] = "cancel";
constexpr char kContinue[] = "continue";
constexpr char kFinish[] = "finish";
constexpr char kFieldPrefix[] = "input_field:";
constexpr char kNozzleTitle[] = "Нагрев сопел";
constexpr char kSelectionSubtitle[] = "Установите целевую температуру для каждого сопла.";
// A nozzle counts as arrived this close below its target.
constexpr double kArrivedTolerance = 5;
constexpr std::chrono::milliseconds kHeatCheckPeriod{250};
constexpr std::chrono::milliseconds kSelectionPoll{10};
constexpr char kHeatersNotOff[] = "Нагреватели не отключены";
// The failure of the heat-up in the user's words (the technical reason is logged).
std::string HeatupStopped(const std::string& why) { return "Нагрев сопел прерван: " + why + "."; }

const localization::Common& Labels(const std::shared_ptr<const localization::Localization>& loc) {
  return loc->Services.Common;
}

}  // namespace

// ---- Preheat ----------------------------------------------------------------------------

void Preheat::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
}

void Preheat::Perform(Library* lib, ServiceUiTracker& tracker) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  storage::Storage& store = *plain->Storage;
  const auto locale = run_.Locale();
  const auto& labels = Labels(locale);
  // The pages carry the procedure's name in the run's language.
  const std::string& title = locale->Services.Preheat.ServiceName;
  const std::vector<Button> idle = {{labels.CancelButtonLabel, true, kCancel},
                                    {labels.StartButtonLabel, true, kContinue}};
  store.SetPreheatParkingAxes("");
  tracker.SetStagesAmount(1);
  tracker.SetStage(0);

  const auto heaters = plain->HWInteractionAPI->GetHeatersState();
  if (!heaters) throw common::Panic(heaters.error().Message());
  const auto bed = heaters->Heaters.find("heater_bed");
  if (store.PreheatIsOn(bed != heaters->Heaters.end() && bed->second.Target != 0)) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, title, "Отключение",
                                            "Идет отключение нагревателей..."),
                        idle);
    // Every step is tried, however the motion host answers the others: a refused fan
    // line must not leave the preheat on, or the restore after the run would heat the
    // bed and the chamber again. What was not switched off fails the run.
    if (auto off = commands::SwitchPreheatOff(lib); !off) {
      common::Raise(common::Errorf(common::kGenericError, "preheat switch-off: %w", off.error()));
    }
    return;
  }

  bool parked = false;
  const auto chamber_used = store.GetChamberIsUsedState();
  if (!chamber_used || *chamber_used) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, title, "Подготовка", "Поиск нулей..."), idle);
    // A printer that cannot say which axes are homed fails the run as a failed homing
    // does: ended quietly, the preheat that never came on would count as done.
    auto homing = commands::OptionalHoming(lib, {true, true, true});
    if (!homing) throw common::Panic(homing.error().Message());
    gcode_handling::ActionsSet actions = std::move(*homing);
    const geometry::Point3D& standby = plain->Printer.StandbyPosition;
    actions.push_back(plain->TravelTo(
        {{'X', standby.X}, {'Y', standby.Y}, {'Z', standby.Z}, {'F', plain->Printer.ServicesFeedrate}}));
    actions.push_back(plain->AwaitMoveFinish());
    // So does a failed homing or park.
    if (commands::ExecOrCancelOrFail(lib, tracker, std::move(actions))) return;
    parked = true;
  } else {
    tracker.SetFullForm(fixed_layouts::Make(LayoutTemperature, title, "Подготовка", "Запуск нагревата..."),
                        idle);
  }
  store.SetPreheatState(true);
  if (parked) store.SetPreheatParkingAxes("xyz");
  try {
    commands::SetPreheat(lib);
  } catch (...) {
    // A preheat that could not be switched on whole is off, as the switch-off leaves it:
    // its flag cleared (left on, the restore after the run would try it again and keep
    // what it had heated so far), the heaters and the recirculation fan off. The run
    // fails with its failure, and with whatever of the switch-off failed too.
    const std::exception_ptr failure = std::current_exception();
    common::Status off = common::Ok();
    try {
      off = commands::SwitchPreheatOff(lib);
    } catch (...) {
      off = common::Fail(common::ErrorFromException(std::current_exception()));
    }
    if (off) std::rethrow_exception(failure);
    SERVER_LOGF("cannot switch the preheat off after its failure: %v", off.error());
    common::Raise(gcode_handling::JoinErrors({common::Fail(common::ErrorFromException(failure)), off}).error());
  }
}

// ---- NozzleHeatup -----------------------------------------------------------------------

int NozzleHeatup::clampNozzleTemperature(int v, double min, double max) {
  const double lo = std::ceil(min), hi = std::floor(max);
  if (v < lo) return static_cast<int>(lo);
  if (v > hi) return static_cast<int>(hi);
  return v;
}

std::optional<std::pair<std::uint32_t, int>> NozzleHeatup::parseNozzleTemperatureInteraction(
    const std::string& id, const std::map<std::string, std::uint32_t>& fields) {
  const std::string_view prefix = kFieldPrefix;
  if (id.size() < prefix.size() || !id.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = std::string_view(id).substr(prefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto field = fields.find(std::string(rest.substr(0, colon)));
  if (field == fields.end()) return std::nullopt;
  const std::string_view number = rest.substr(colon + 1);
  int value = 0;
  const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || err != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::pair{field->second, value};
}

std::map<std::string, std::uint32_t> NozzleHeatup::nozzleTemperatureFieldIDs(std::uint32_t count) {
  std::map<std::string, std::uint32_t> ids;
  for (std::uint32_t i = 0; i < count; ++i) ids.emplace(common::Sprintf("tool_%d", i), i);
  return ids;
}

// The data of one run: one entry per tool of the printer, in the global tool order.
struct NozzleHeatup::Run {
  Library* lib;
  ServiceUiTracker& tracker;
  const localization::Common& labels;
  std::vector<std::string> sections;
  std::vector<int> targets;
  std::vector<NozzleLimits> limits;
  std::map<std::string, std::uint32_t> fields;
  // The heated nozzles' targets are still the ones this run set, and the motion host is
  // ready. A motion host that restarted has lost them (its targets are 0): the run fails
  // rather than wait for ever for a heat that no longer comes, and sends nothing again by
  // itself.
  commands::HeatWatch watch;
  int failed_reads = 0;

  void initialNozzleTargets() {
    gcode_handling::ActionsLib* plain = lib->Lib();
    targets.assign(sections.size(), 0);
    limits.assign(sections.size(), NozzleLimits{});
    if (const auto types = plain->HeaterSensorWD->GetHeatersState(); types) {
      for (std::size_t i = 0; i < sections.size(); ++i) {
        if (const auto it = types->find(sections[i]); it != types->end()) {
          const auto [lo, hi] = it->second.ToUserSpaceLimits();
          limits[i] = {static_cast<double>(lo), static_cast<double>(hi)};
        }
      }
    }
    if (const auto heaters = plain->HWInteractionAPI->GetHeatersState(); heaters) {
      for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto it = heaters->Heaters.find(sections[i]);
        if (it != heaters->Heaters.end() && it->second.Target > 0) {
          targets[i] = static_cast<int>(std::lround(it->second.Target));
        }
      }
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      targets[i] = clampNozzleTemperature(targets[i], limits[i].min, limits[i].max);
    }
  }

  Layout nozzleHeatupLayout(const std::string& subtitle) const {
    Layout layout = fixed_layouts::Make(LayoutParamSelector, kNozzleTitle, subtitle);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      ParamField f;
      f.id = common::Sprintf("tool_%d", static_cast<int>(i));
      f.title = common::Sprintf("Температура сопла %d", static_cast<int>(i + 1));
      f.value = static_cast<std::int32_t>(targets[i]);
      f.unit = "°C";
      f.min = static_cast<std::int32_t>(std::ceil(limits[i].min));
      f.max = static_cast<std::int32_t>(std::floor(limits[i].max));
      f.step = 10;
      layout.param_fields.push_back(std::move(f));
    }
    return layout;
  }

  void setSelectionForm() {
    tracker.SetFullForm(nozzleHeatupLayout(kSelectionSubtitle),
                        {{labels.CancelButtonLabel, false, kCancel}, {"Нагреть", false, kContinue}});
  }

  void setHeatingForm(bool heated) {
    Layout layout = heated ? fixed_layouts::Make(LayoutTemperature, kNozzleTitle, "Готово",
                                                 "Сопла нагреты до заданной температуры.")
                           : fixed_layouts::Make(LayoutTemperature, kNozzleTitle, "Нагрев",
                                                 "Сопла нагреваются. Дождитесь завершения нагрева.");
    tracker.SetFullForm(std::move(layout), {{labels.CancelButtonLabel, heated, kCancel},
                                            {labels.FinishButtonLabel, !heated, kFinish}});
  }

  // A parameter answer: the tool's new target, clamped into its limits.
  std::optional<std::uint32_t> Apply(const std::string& id) {
    const auto parsed = parseNozzleTemperatureInteraction(id, fields);
    if (!parsed) return std::nullopt;
    const auto [tool, value] = *parsed;
    targets[tool] = clampNozzleTemperature(value, limits[tool].min, limits[tool].max);
    return tool;
  }

  // True for "continue", false for "cancel".
  bool selectTemperatures() {
    common::Clock& clock = *lib->Lib()->Clock;
    for (;;) {
      const auto answer = tracker.PollUserInput();
      if (!answer) {
        if (answer.error().Is(ui_tracker::kNoInput)) clock.SleepFor(kSelectionPoll);
        continue;
      }
      if (answer->id == kCancel) return false;
      if (answer->id == kContinue) return true;
      if (Apply(answer->id)) setSelectionForm();
    }
  }

  bool setTarget(std::uint32_t tool, const char* what) {
    if (targets[tool] >= 1) {
      watch.Add(sections[tool], common::Sprintf("сопла %d", static_cast<int>(tool + 1)), targets[tool],
                commands::HeatWatch::Hold::kAsSet);
    } else {
      watch.Remove(sections[tool]);
    }
    if (auto set = lib->Lib()->SetTemperature(sections[tool], targets[tool])(); !set) {
      SERVER_LOGF("%s %s: %v", what, sections[tool], set.error());
      return false;
    }
    return true;
  }

  // Whether every nozzle is within 5 °C below its target (a nozzle at target 0 always
  // is). A reading without a nozzle's heater (a motion host that restarts) tells
  // nothing: an error, as a failed read.
  common::Result<bool> nozzlesAtTargets() {
    const auto heaters = lib->Lib()->HWInteractionAPI->GetHeatersState();
    if (!heaters) return common::Fail(heaters.error());
    for (const std::string& section : sections) {
      if (!heaters->Heaters.contains(section)) {
        return common::Fail(common::Errorf(common::kGenericError, "heater %s is not in the reading", section));
      }
    }
    watch.CheckTargets(*heaters);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (targets[i] < 1) continue;
      if (heaters->Heaters.at(sections[i]).Temperature < targets[i] - kArrivedTolerance) return false;
    }
    return true;
  }

  // Every nozzle to 0, each tried whatever came of the others; what failed is raised
  // afterwards.
  void disableNozzleHeaters() {
    std::vector<std::function<common::Status()>> steps;
    for (const std::string& section : sections) {
      steps.push_back([this, &section]() -> common::Status {
        auto set = lib->Lib()->SetTemperature(section, 0)();
        if (!set) SERVER_LOGF("cannot disable %s: %v", section, set.error());
        return set;
      });
    }
    if (auto off = commands::TryEveryStep("cannot disable a nozzle heater", steps); !off) common::Raise(off.error());
  }

  // Heats and watches until "cancel", an accepted "finish" or a failed heater command.
  void Heat() {
    for (std::uint32_t i = 0; i < sections.size(); ++i) {
      if (!setTarget(i, "cannot heat")) return;
    }
    tracker.SetStage(1);
    setHeatingForm(false);
    bool heated = false;
    common::Clock& clock = *lib->Lib()->Clock;
    for (;;) {
      clock.SleepFor(kHeatCheckPeriod);
      if (const auto answer = tracker.PollUserInput(); answer) {
        if (answer->id == kCancel) return;
        if (answer->id == kFinish) {
          if (heated) return;
        } else if (const auto tool = Apply(answer->id)) {
          if (!setTarget(*tool, "cannot update")) return;
          tracker.SetStage(1);
          setHeatingForm(false);
          heated = false;
        }
      }
      const auto arrived = nozzlesAtTargets();
      if (!arrived) {
        SERVER_LOGF("cannot get nozzle temperatures: %v", arrived.error());
        // A motion host that went away (or a nozzle it does not report) must not hold
        // the heated run for ever either.
        if (++failed_reads >= commands::kHeaterReadFailuresInARow) {
          SERVER_LOGF("nozzle heat-up: %d reads in a row failed: %v", failed_reads, arrived.error());
          common::Raise(common::Error(commands::kHeaterUnreadable, HeatupStopped("нет связи с принтером")));
        }
        continue;
      }
      failed_reads = 0;
      watch.LookWhenDue();
      if (*arrived == heated) continue;
      if (*arrived) {
        tracker.SetComplete();
      } else {
        tracker.SetStage(1);
      }
      setHeatingForm(*arrived);
      heated = *arrived;
    }
  }
};

void NozzleHeatup::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
}

void NozzleHeatup::Perform(Library* lib, ServiceUiTracker& tracker) {
  const auto locale = run_.Locale();
  Run run{lib, tracker, Labels(locale), {}, {}, {}, {}, commands::HeatWatch(lib, "nozzle heat-up", HeatupStopped)};
  for (const auto& tool : lib->Lib()->Printer.GetAllTools()) run.sections.push_back(tool->GetSectionName());
  run.initialNozzleTargets();
  run.fields = nozzleTemperatureFieldIDs(static_cast<std::uint32_t>(run.sections.size()));
  tracker.SetStagesAmount(2);
  tracker.SetStage(0);
  run.setSelectionForm();
  if (!run.selectTemperatures()) return;
  // From here on the nozzles are switched off however the run ends, a refused line
  // (raised by the services queue) included; a nozzle that could not be switched off
  // fails the run (the runner takes it from the end steps).
  const commands::EndSteps off("nozzle heat-up", {[&run] { run.disableNozzleHeaters(); }});
  run.Heat();
}

// ---- DisableHeaters ---------------------------------------------------------------------

void DisableHeaters::Start(Library* lib) {
  if (utils::IsRunningDuringPause()) return;
  auto tracker = run_.Begin();
  Perform(lib, *tracker);
}

void DisableHeaters::Perform(Library* lib, ServiceUiTracker& tracker) {
  // The preheat ends with the shut-off: with its flag left on, the restore that follows
  // every procedure would heat the bed and chamber again at once.
  lib->Lib()->Storage->DisablePreheat();
  // The notice says what came of it. A shut-off that left anything as it was (the
  // playback could not be asked whether a print is paused, a target or the shut-off
  // line was refused) shows why and fails the run, so that it is recorded; the start
  // request is answered with that page either way.
  const auto failed = [&](const std::string& why) {
    tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, "Нагреватели", kHeatersNotOff, why), {});
  };
  common::Status off;
  try {
    off = commands::TurnOffHeatersChecked(lib, {});
  } catch (const std::exception& e) {
    failed(e.what());
    throw;
  }
  if (!off) {
    failed(off.error().Message());
    throw common::Panic(std::string(kHeatersNotOff) + ": " + off.error().Message());
  }
  tracker.SetFullForm(fixed_layouts::Make(LayoutNotify, "Нагреватели", "Нагреватели отключены"), {});
}

}  // namespace varnod::modules::services::heating

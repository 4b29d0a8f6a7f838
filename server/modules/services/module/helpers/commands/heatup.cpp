// Heating for a procedure, with "cancel" honoured during the wait.
//
// The heater state the wait reads changes only when the motion host reports it, every
// 250 ms: reading it more often (each read is a request to the motion-host state module
// and a query of the motion host) buys nothing. The answers, in memory, are looked at
// far more often, so a "cancel" ends the wait within a few milliseconds. What the target
// comes to within the heater's sensor range is worked out once for a wait: it asks the
// heater watchdog and logs a line, and neither changes while the heater heats.
#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/internal.h"

namespace varnod::modules::services::commands {
namespace {

// One look of a wait at its heater, made once for the wait: the library's look with the
// target settled once, which asks the heater watchdog for its sensor's range and logs a
// line. The bed is the bed heat manager's to say, which knows no sensor range.
gcode_handling::GCodeAction HeaterCheck(Library* lib, const std::string& heater, int target, bool upper) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  if (heater == "heater_bed") return plain->CreateGenericHeatupCheckAction(heater, target, kHeatUpTolerance, upper);
  const int settled = plain->HeatupTarget(heater, target);
  return [plain, heater, settled, upper] { return plain->LookAtHeater(heater, settled, kHeatUpTolerance, upper); };
}

// A current answer "cancel" among the waiting answers; the others are used up.
bool CancelPressed(ServiceUiTracker& tracker) {
  for (;;) {
    const auto answer = tracker.PollUserInput();
    if (answer) {
      if (answer->id == "cancel") return true;
      continue;
    }
    if (!answer.error().Is(ui_tracker::kStale)) return false;
  }
}

int ToolTarget(Library* lib, std::uint32_t tool, const ProfileMap& profiles, bool extract, bool others) {
  if (const auto it = profiles.find(tool); it != profiles.end()) {
    return extract ? it->second->ExtractMaterialTemp : it->second->ExtruderTemp;
  }
  if (!others) return 0;
  const ProfileMap own = GetAllProfiles({tool}, lib->MaterialProfiles());
  return own.at(tool)->ExtractMaterialTemp;
}

}  // namespace

std::optional<UnworkableNozzle> FindUnworkableNozzle(const ProfileMap& profiles, Library* lib,
                                                     std::initializer_list<NozzleTemperature> which) {
  // The watchdog is asked once for all tools.
  const auto types = lib->NozzleSensorTypes();
  for (const auto& [tool, profile] : profiles) {
    if (!profile) continue;
    if (auto bad = lib->UnworkableTemperature(static_cast<int>(tool), *profile, which, types)) return bad;
  }
  return std::nullopt;
}

std::optional<UnworkableNozzle> FindUnworkableNozzle(const ProfileMap& profiles, Library* lib, bool extract) {
  if (extract) return FindUnworkableNozzle(profiles, lib, {NozzleTemperature::kExtract});
  return FindUnworkableNozzle(profiles, lib, {NozzleTemperature::kPrint});
}

bool RefusedUnworkableNozzle(ServiceUiTracker& tracker, const ProfileMap& profiles, Library* lib,
                             std::initializer_list<NozzleTemperature> which, const std::string& title,
                             const std::string& finish_label) {
  const auto bad = FindUnworkableNozzle(profiles, lib, which);
  if (!bad) return false;
  const std::string why = bad->Why("процедуру");
  SERVER_LOGF("nozzle %d not heated: %s", bad->tool, why);
  tracker.SetReportForm(fixed_layouts::Make(LayoutNotify, title, bad->Subtitle(), why),
                        {{finish_label, false, "finish"}});
  (void)tracker.WaitUserPressButton();
  return true;
}

bool RefusedUnworkableNozzle(ServiceUiTracker& tracker, const ProfileMap& profiles, Library* lib, bool extract,
                             const std::string& title, const std::string& finish_label) {
  if (extract) return RefusedUnworkableNozzle(tracker, profiles, lib, {NozzleTemperature::kExtract}, title, finish_label);
  return RefusedUnworkableNozzle(tracker, profiles, lib, {NozzleTemperature::kPrint}, title, finish_label);
}

bool HeatUpOrCancel(Library* lib, ServiceUiTracker& tracker, const std::string& heater, int target,
                    bool check_upper_bound) {
  gcode_handling::ActionsLib* plain = lib->Lib();
  common::Clock& clock = *plain->Clock;
  int failed_reads = 0;
  if (CancelPressed(tracker)) return true;
  const gcode_handling::GCodeAction look = HeaterCheck(lib, heater, target, check_upper_bound);
  for (;;) {
    if (CancelPressed(tracker)) return true;
    const common::Status pass = look();
    if (pass) return false;
    // "Read, not there yet" (the bed's continuation included); anything else is a failed
    // read.
    const bool not_yet =
        pass.error().Is(gcode_handling::kHeaterNotReached) || gcode_handling::AsContinuation(pass.error()) != nullptr;
    if (not_yet) {
      failed_reads = 0;
    } else if (++failed_reads >= kHeaterReadFailuresInARow) {
      common::Raise(common::Errorf(kHeaterUnreadable, "heat-up of %s: %d reads in a row failed: %w", heater,
                                   failed_reads, pass.error()));
    }
    const common::Clock::TimePoint next_read = clock.Now() + kHeaterReportPeriod;
    for (common::Clock::TimePoint now = clock.Now(); now < next_read; now = clock.Now()) {
      clock.SleepFor(std::min<common::Clock::Duration>(kAnswerPollPeriod, next_read - now));
      if (CancelPressed(tracker)) return true;
    }
  }
}

bool HeatUpFromProfiles(const ProfileMap& profiles, double bed, ServiceUiTracker& tracker, Library* lib,
                        bool extract, bool others) {
  const std::uint32_t tools = internal::ToolCount(lib);
  // One share of the stage per wait: the bed's and one for every tool of the printer.
  const double waits = (bed > 0 ? 1 : 0) + tools;
  double done = 0;
  auto report = [&] { tracker.SetProgress(waits > 0 ? std::min(1.0, done / waits) : 1.0); };

  // A target the nozzle cannot work at is refused before the bed or any nozzle heats:
  // the wait would hold the run on its preparation page for ever.
  if (RefusedUnworkableNozzle(tracker, profiles, lib, extract, tracker.GetFullForm().layout.title,
                              localization::GetCurrentLocale()->Services.Common.FinishButtonLabel)) {
    return true;
  }

  if (bed > 0) {
    if (HeatUpOrCancel(lib, tracker, "heater_bed", static_cast<int>(bed), true)) return true;
    ++done;
  }
  report();

  std::vector<int> targets;
  for (std::uint32_t t = 0; t < tools; ++t) {
    targets.push_back(ToolTarget(lib, t, profiles, extract, others));
    (void)internal::SetTarget(lib, internal::ToolSection(lib, t), targets.back());
  }
  for (std::uint32_t t = 0; t < tools; ++t) {
    if (HeatUpOrCancel(lib, tracker, internal::ToolSection(lib, t), targets[t], profiles.contains(t))) return true;
    ++done;
    report();
  }
  return false;
}

}  // namespace varnod::modules::services::commands

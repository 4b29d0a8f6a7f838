// Watching what a run heats while it waits: the motion host's state and the targets the
// run set, read every few seconds.
#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/internal.h"

namespace varnod::modules::services::commands {
namespace {

constexpr char kHostReady[] = "ready";
// A target reads as the one set this close to it.
constexpr double kTargetTolerance = 0.5;

// The motion host's state in a reply to an objects query of "webhooks"; none when the
// reply holds none.
std::optional<std::string> HostState(const common::Json& objects) {
  // Each level is checked before the next is opened: {"status": {"webhooks": {"state": "ready"}}}
  // gives "ready", and a missing key or a state that is not a string gives none, which Look counts
  // as a miss.
  const auto status = objects.find("status");
  if (status == objects.end() || !status->is_object()) return std::nullopt;
  const auto hooks = status->find("webhooks");
  if (hooks == status->end() || !hooks->is_object()) return std::nullopt;
  const auto state = hooks->find("state");
  if (state == hooks->end() || !state->is_string()) return std::nullopt;
  return state->get<std::string>();
}

}  // namespace

// The library is used here and at each look, so it must be non-null and outlive the watch. The
// first look falls due one period after construction.
HeatWatch::HeatWatch(Library* lib, std::string who, std::function<std::string(const std::string& why)> words)
    : lib_(lib),
      who_(std::move(who)),
      words_(std::move(words)),
      next_look_(lib->Lib()->Clock->Now() + kWatchPeriod) {}

// Adding a section again replaces its entry, so the new target starts unconfirmed with a fresh
// grace time.
void HeatWatch::Add(const std::string& section, const std::string& shown, int target, Hold hold) {
  Remove(section);
  heaters_.push_back(Heater{section, shown, target, hold, lib_->Lib()->Clock->Now()});
}

void HeatWatch::Remove(const std::string& section) {
  std::erase_if(heaters_, [&](const Heater& h) { return h.section == section; });
}

// Does not return: the log and the exception carry the same text, the reason as worded by the
// caller's function.
void HeatWatch::Fail(const std::string& why) const {
  const std::string text = words_(why);
  SERVER_LOGF("%s: %s", who_, text);
  throw common::Panic(text);
}

// Returns normally until the misses in a row reach the limit, so a single lost reply does not end
// the run.
void HeatWatch::Missed(const std::string& what) {
  SERVER_LOGF("%s: cannot read %s", who_, what);
  if (++failed_reads_ >= kWatchMissesInARow) Fail("нет связи с принтером");
}

void HeatWatch::Look() {
  gcode_handling::ActionsLib* plain = lib_->Lib();
  const common::Result<common::Json> objects = plain->HWInteractionAPI->GetObjects({"webhooks"});
  if (!objects) return Missed(common::Sprintf("the motion host state: %v", objects.error()));
  const std::optional<std::string> state = HostState(*objects);
  if (!state) return Missed("the motion host state: no state in the reply");
  // A host that answers with another state fails the run at once; only unreadable replies get the
  // tolerance of Missed.
  if (*state != kHostReady) {
    SERVER_LOGF("%s: the motion host is %s", who_, *state);
    Fail(common::Sprintf("принтер не готов (%s)", *state));
  }
  const auto heaters = plain->HWInteractionAPI->GetHeatersState();
  if (!heaters) return Missed(common::Sprintf("the heaters: %v", heaters.error()));
  CheckTargets(*heaters);
}

void HeatWatch::CheckTargets(const gcode_handling::services::HeatersData& heaters) {
  // All sections are looked for before any target is judged, so an incomplete reading is one miss
  // and confirms nothing.
  for (const Heater& h : heaters_) {
    if (!heaters.Heaters.contains(h.section)) return Missed(common::Sprintf("the heaters: no %s", h.section));
  }
  // Reset only here, after both reads succeeded: a good host state followed by unreadable heaters
  // still adds to the row.
  failed_reads_ = 0;
  for (Heater& h : heaters_) {
    const double now = heaters.Heaters.at(h.section).Target;
    // For a heater held as set to 220, a reading of 219.6 is held and 219.4 is lost; with kHeating
    // any target above 0 will do.
    const bool held = h.hold == Hold::kHeating ? now > 0 : std::fabs(now - h.target) <= kTargetTolerance;
    if (held) {
      // From now on the grace time below no longer applies, and the first differing reading fails
      // the run.
      h.confirmed = true;
      continue;
    }
    // A target set a moment ago may not be in the reading yet.
    if (!h.confirmed && lib_->Lib()->Clock->Now() - h.set_at < kWatchMissesInARow * kWatchPeriod) continue;
    SERVER_LOGF("%s: the target of %s is lost: %d °C set, %.0f °C now", who_, h.section, h.target, now);
    Fail(common::Sprintf("нагрев %s отключён (задано %d °C, сейчас %.0f °C)", h.shown, h.target, now));
  }
}

void HeatWatch::LookWhenDue() {
  common::Clock& clock = *lib_->Lib()->Clock;
  if (clock.Now() < next_look_) return;
  Look();
  // Counted from the end of the look, so slow reads do not lead to looks back to back.
  next_look_ = clock.Now() + kWatchPeriod;
}

void WatchProfileTargets(HeatWatch& watch, Library* lib, const ProfileMap& profiles, bool extract) {
  for (const auto& [tool, profile] : profiles) {
    // A tool without a profile, or with an index the printer does not have, is not watched.
    if (!profile || tool >= internal::ToolCount(lib)) continue;
    const std::string section = internal::ToolSection(lib, tool);
    const int temperature = extract ? profile->ExtractMaterialTemp : profile->ExtruderTemp;
    // Tools count from 0 but are shown from 1: tool 0 appears as nozzle 1.
    watch.Add(section, common::Sprintf("сопла %d", static_cast<int>(tool) + 1),
              lib->Lib()->HeatupTarget(section, temperature), HeatWatch::Hold::kAsSet);
  }
}

Button WaitUserPressButtonWatched(Library* lib, ServiceUiTracker& tracker, HeatWatch& watch) {
  common::Clock& clock = *lib->Lib()->Clock;
  for (;;) {
    // The press is tried first, so one already waiting is returned before a look can throw.
    // Without a press, only an exception ends the loop.
    if (auto pressed = tracker.TryUserPressButton()) return *pressed;
    watch.LookWhenDue();
    clock.SleepFor(kAnswerPollPeriod);
  }
}

}  // namespace varnod::modules::services::commands

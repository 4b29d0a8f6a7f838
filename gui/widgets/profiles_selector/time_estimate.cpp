// The previewed job's print time: at once from the preset times that the maker's slicer
// wrote into the job for the tools' speed profiles, or on request from a session of the
// print-time calculator, whose progress is shown while it runs.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

#include "common/format.h"
#include "gui/glimra/renderer/log.h"
#include "gui/glimra/element.h"
#include "gui/handover/handover.h"
#include "gui/time_calc_cache/time_calc_cache.h"
#include "gui/widgets/profiles_selector/profiles_selector.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::gui::widgets::profiles_selector {
namespace {

namespace g = glimra;
namespace tc = modules::time_calculator;
using modules::metadata_analyzer::MeridanPresetPrintTime;
using modules::metadata_analyzer::MeridanToolStatistics;

// The slicer counts its tools in the printer's order unless the printer's tools are
// swapped.
int Swapped(int slicer_tool, bool inverted) {
  // Only tools 0 and 1 trade places; 2 and above keep their numbers. The swap is its own inverse,
  // so the same call translates in either direction.
  if (!inverted) return slicer_tool;
  if (slicer_tool == 0) return 1;
  if (slicer_tool == 1) return 0;
  return slicer_tool;
}

// Profile names are compared in lower case, Cyrillic included.
std::string Lowered(const std::string& s) {
  // The root locale keeps the result independent of the system's language, so the fixed names
  // compared below match everywhere.
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A tool without an entry gets an empty name, for which meridanPresetIDs finds no preset.
std::string NameOf(const std::map<int, std::string>& names, int tool) {
  auto it = names.find(tool);
  return it == names.end() ? "" : it->second;
}

bool HasActivity(const MeridanToolStatistics& t) { return t.Retractions != 0 || t.ZHops != 0 || t.Switches != 0; }

// One positive time under any preset is enough, whichever profile the tool has now.
bool PrintsSomething(const std::vector<MeridanPresetPrintTime>& times, int slicer_tool) {
  return std::any_of(times.begin(), times.end(),
                     [&](const auto& p) { return p.ToolID == slicer_tool && p.PrintTime > 0; });
}

// Each slicer tool once, by its first record.
std::vector<const MeridanToolStatistics*> FirstRecords(const std::vector<MeridanToolStatistics>& stats) {
  std::vector<const MeridanToolStatistics*> out;
  std::set<int> seen;
  for (const auto& t : stats) {
    // insert reports true only for a tool id not seen before. The pointers aim into the caller's
    // vector, which must outlive the result.
    if (seen.insert(t.ToolID).second) out.push_back(&t);
  }
  return out;
}

}  // namespace

bool isManualSpeedProfileName(const std::string& name) {
  // rfind with position 0 can match at the start only: "Ручной 2" counts, "не ручной" does not.
  return Lowered(text::TrimSpace(name)).rfind("ручной", 0) == 0;
}

// Ids come in order of preference, and the caller takes the first that the job has. Counted from
// 0, slow is 0, standard 1 and draft 3, then 2; counted from 1 they are 1, 2 and 4, then 3.
std::vector<int> meridanPresetIDs(const std::string& name, bool zero_based) {
  const std::string n = Lowered(text::TrimSpace(name));
  const int base = zero_based ? 0 : 1;
  if (n == "медленно") return {base};
  if (n == "стандарт") return {base + 1};
  if (n == "черновик") return {base + 3, base + 2};
  return {};
}

std::vector<int> meridanPrintToolIDs(const std::optional<MeridanMetadata>& meta, bool inverted,
                                     const std::vector<int>& tools) {
  if (!meta) return {};
  const std::set<int> shown(tools.begin(), tools.end());
  static const std::vector<MeridanPresetPrintTime> kNoTimes;
  const auto& times = meta->PresetPrintTimes ? *meta->PresetPrintTimes : kNoTimes;
  if (!meta->ToolStatistics) return {};
  std::vector<int> out;
  for (const auto* t : FirstRecords(*meta->ToolStatistics)) {
    // The filter holds printer tools, the records slicer tools, hence the translation. An empty
    // filter lets every tool through; the ids returned stay in the slicer's numbering.
    if (!shown.empty() && !shown.contains(Swapped(t->ToolID, inverted))) continue;
    if (!HasActivity(*t) && !PrintsSomething(times, t->ToolID)) continue;
    out.push_back(t->ToolID);
  }
  return out;
}

std::optional<double> meridanPresetPrintTime(const std::optional<MeridanMetadata>& meta,
                                             const std::map<int, std::string>& speed_names, bool inverted,
                                             const std::vector<int>& tools) {
  // The result is a full sum or nothing: a printing tool without a matching time ends the
  // estimate, as a partial sum would pass for the whole job's time.
  if (!meta || !meta->ToolStatistics || !meta->PresetPrintTimes || meta->ToolStatistics->empty() ||
      meta->PresetPrintTimes->empty()) {
    return std::nullopt;
  }
  const auto& times = *meta->PresetPrintTimes;
  const std::set<int> shown(tools.begin(), tools.end());
  // A single preset 0 shows that the job counts from 0. Records of tools that are not shown have
  // no say in it.
  const bool zero_based = std::any_of(times.begin(), times.end(), [&](const auto& p) {
    return p.PresetID == 0 && (shown.empty() || shown.contains(Swapped(p.ToolID, inverted)));
  });
  double sum = 0;
  bool found_any = false;
  for (const auto* t : FirstRecords(*meta->ToolStatistics)) {
    const int printer_tool = Swapped(t->ToolID, inverted);
    if (!shown.empty() && !shown.contains(printer_tool)) continue;
    const auto presets = meridanPresetIDs(NameOf(speed_names, printer_tool), zero_based);
    // An unknown profile name ends the estimate before it is asked whether the tool prints at all.
    if (presets.empty()) return std::nullopt;
    bool found = false;
    // The first id found wins. A draft in a zero-based job with presets 0 and 2 misses 3 and takes
    // the time of 2.
    for (int preset : presets) {
      auto it = std::find_if(times.begin(), times.end(),
                             [&](const auto& p) { return p.ToolID == t->ToolID && p.PresetID == preset; });
      if (it != times.end()) {
        sum += it->PrintTime;
        found = true;
        break;
      }
    }
    if (found) {
      found_any = true;
      continue;
    }
    // No time was found for this tool. If it does work in the job the sum would be too short; if
    // not, it is passed over.
    if (HasActivity(*t) || PrintsSomething(times, t->ToolID)) return std::nullopt;
  }
  // When every tool was passed over the answer is "unknown", not a print time of 0.
  if (!found_any) return std::nullopt;
  return sum;
}

bool ServicePlayerProfilesSelector::hasManualSpeedProfile() const {
  const auto used = meridanPrintToolIDs(meridanMetadata_, toolsInverted_, getTools());
  // What the job uses decides first. If the metadata names no used tool, the profiles of all shown
  // tools are looked at instead.
  if (!used.empty()) {
    return std::any_of(used.begin(), used.end(), [&](int slicer_tool) {
      // The job's ids are the slicer's, while the profile names are kept by printer tool.
      return isManualSpeedProfileName(NameOf(speedToolNames_, Swapped(slicer_tool, toolsInverted_)));
    });
  }
  const auto shown = getTools();
  return std::any_of(shown.begin(), shown.end(),
                     [&](int tool) { return isManualSpeedProfileName(NameOf(speedToolNames_, tool)); });
}

void ServicePlayerProfilesSelector::updateTimeEstimate() {
  // With a manual profile, or while a calculation runs, the present value is left alone, so a
  // calculated time is not overwritten by a preset one.
  if (previewedFile_.empty() || calculatingTime_ || hasManualSpeedProfile()) return;
  // -1 stands for "no time known", the same value that startTimeCalculation sets.
  calculatedTime_ = meridanPresetPrintTime(meridanMetadata_, speedToolNames_, toolsInverted_, getTools()).value_or(-1);
}

void ServicePlayerProfilesSelector::startTimeCalculation() {
  if (previewedFile_.empty() || calculatingTime_ || !stopCh_) return;
  calculatingTime_ = true;
  calculatedTime_ = -1;
  timeCalcProgress_ = 0;
  // Each run has its own number and its own queue, so a late result of an earlier run can't be
  // taken for one of this run.
  ++timeCalculationID_;
  timeCalculationC_ = tasks::NewQueue<timeCalculationResult>();
  rebuildContent();
  // The task gets copies of all it needs and does not touch the selector, which may change or go
  // away meanwhile.
  tasks::Start("time_calc", [path = previewedFile_, meta = gcodeMetadata_, id = timeCalculationID_, stop = stopCh_,
                             out = timeCalculationC_] { recalculateTime(path, meta, id, stop, out); });
}

void ServicePlayerProfilesSelector::recalculateTime(std::string path, GCodeMetadata metadata, std::uint64_t id,
                                                    tasks::Stop stop, tasks::Queue<timeCalculationResult> out) {
  common::Clock& clock = g::ToolkitClock();
  const auto started = clock.Now();
  // The id is stamped here, which is why the results below are built with 0 in its place.
  auto finish = [&](timeCalculationResult r) {
    r.ID = id;
    OfferNewest(*out, std::move(r));
  };
  const tc::TimeCalculatorApiClient client{modframe::ResolveModule(tc::kModuleName)};
  std::string key;
  // A key that can't be built is logged and does not stop the calculation.
  if (auto built = time_calc_cache::Build({std::move(metadata), "", true, 1})) {
    key = *built;
  } else {
    g::GuiLog("Unable to build time calculation cache key " + built.error().Message());
  }
  auto session = client.CalculatePrintTimeOfFileWithCacheKey(path, key);
  if (!session) {
    finish({0, 0, 0, session.error(), true});
    return;
  }
  std::optional<int> last;
  tc::TimeCalculationSessionData data;
  for (auto next = clock.Now();;) {
    // The next poll is set from the previous due time, not from now, so the time a request takes
    // does not stretch the 100 ms rhythm.
    next += std::chrono::milliseconds(100);
    // When stopped, the task cancels the session on the server side and offers no result.
    if (clock.SleepUntil(next, stop.get())) {
      (void)client.CancelTimeCalculationSessionData(*session);
      return;
    }
    auto polled = client.GetTimeCalculationSessionData(*session);
    if (!polled) {
      finish({0, 0, 0, polled.error(), true});
      return;
    }
    data = std::move(*polled);
    // Progress is passed on only when it differs from the last one sent. Because last starts
    // empty, a first 0 is sent too.
    if (!last || *last != data.Progress) {
      last = data.Progress;
      finish({0, data.Progress, 0, std::nullopt, false});
    }
    if (data.Progress >= 100 || data.Cancelled) break;
  }
  // The rate is the print time over the seconds the calculation took: 3600 in 12 s logs 300. The
  // test for 0 keeps the division defined.
  const double took = std::chrono::duration<double>(clock.Now() - started).count();
  g::GuiLog(common::Sprintf("rate: %v", took > 0 ? data.PrintTime / took : 0.0));
  timeCalculationResult r{0, data.Progress, data.PrintTime, std::nullopt, true};
  // A job whose print stops at a line the printer refuses has no print time; the
  // preview tells that line.
  if (auto st = tc::PrintToEndError(data); !st) r.Err = st.error();
  finish(std::move(r));
}

}  // namespace varnod::gui::widgets::profiles_selector

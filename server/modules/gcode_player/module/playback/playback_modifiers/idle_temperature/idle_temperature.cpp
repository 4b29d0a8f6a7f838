/*
 * Lowers the temperature of heated nozzles that are not printing and warms them again in time for
 * their next use. A toolchange starts one background calculation per inactive heated tool, which
 * asks the time calculator when the job next selects that tool. The workers send no heater
 * commands: they put the tool into the pending sets and maps, and Process, hooked to the end of
 * each command, sends what is due. The mutex m_ guards that shared state, and methods ending in
 * Locked expect it held. A stop cancels the calculations and remembers them for a resume of the
 * same job.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/idle_temperature/idle_temperature.h"

#include <chrono>
#include <utility>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;
namespace mrdq = gcode_handling::mrdq;
namespace tc = time_calculator;
using common::Sprintf;
using modframe::LogLine;

namespace {

inline constexpr common::ErrorKind kIdleTempError{"idle temperature"};
inline constexpr auto kLogThrottle = std::chrono::seconds(5);
inline constexpr auto kIdleAssertPeriod = std::chrono::seconds(1);
// A nozzle whose target is this close to its idle temperature sits at idle.
inline constexpr double kIdleBand = 5;
// Idle commands for other nozzles wait until the printing one is this close to its target.
inline constexpr double kActiveNearTarget = 25;
// A tool goes idle early only when it is not needed for longer than its heat-up plus this.
inline constexpr double kEarlyIdleMargin = 10;

// Converts fractional seconds to the wall clock's own ticks, cutting off what is smaller than one
// tick.
common::Clock::WallTime::duration Seconds(double s) {
  return std::chrono::duration_cast<common::Clock::WallTime::duration>(std::chrono::duration<double>(s));
}

// Fills in just the calls the caller left empty, so a test can replace any of them. The module is
// resolved at each call, not when the manager is built.
IdleTimeCalculator WithDefaults(IdleTimeCalculator c) {
  auto client = [] { return tc::TimeCalculatorApiClient{modframe::ResolveModule("time-calculator")}; };
  if (!c.Start) {
    c.Start = [client](const std::string& cmd, const std::string& reading, const std::vector<std::string>& lines) {
      return client().CalculateTillHitCommand(cmd, reading, lines);
    };
  }
  if (!c.Wait) {
    c.Wait = [client](const std::string& id, const common::Signal* stop,
                      const std::function<void(const tc::TimeCalculationSessionData&)>& update) {
      return client().WaitForTimeCalcEnd(id, stop, update);
    };
  }
  if (!c.Cancel) {
    c.Cancel = [client](const std::string& id) { return client().CancelTimeCalculationSessionData(id); };
  }
  return c;
}

}  // namespace

// Estimated seconds to heat from idle to print temperature. For 220 and 160 it is 9.44 + 0.3299 *
// 60 + 5, about 34.2 s.
double HeatupEstimate(double print, double idle) {
  return 0.04524 * print - 0.5098 + (0.1308 + 0.000905 * print) * (print - idle) + 5;
}

IdleTempManager::IdleTempManager(IdleTempOptions options) : options_(std::move(options)) {
  options_.calculator = WithDefaults(std::move(options_.calculator));
}

IdleTempManager::~IdleTempManager() {
  {
    std::lock_guard lock(m_);
    // Cancel first, then join without m_: the workers take m_ to finish, so joining under it would
    // deadlock.
    cancelAllLocked(false);
  }
  joinWorkers();
}

void IdleTempManager::joinWorkers() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workersMu_);
    // The list is taken out under its lock and joined outside it, so a long join does not hold up
    // workersMu_.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.task.join();
}

void IdleTempManager::JoinCalculations() { joinWorkers(); }

bool IdleTempManager::Calculating() {
  std::lock_guard lock(m_);
  return !calculations_.empty();
}

std::set<int> IdleTempManager::IdleTools() {
  std::lock_guard lock(m_);
  return idleTools_;
}

void IdleTempManager::cancelAllLocked(bool remember) {
  for (auto& [tool, calc] : calculations_) {
    calc->cancel->Fire();
    // Remembered tools get a fresh calculation when the same job resumes.
    if (remember) restart_.insert(tool);
  }
  calculations_.clear();
}

// Must follow every change to the pending sets or idleTools_, because Process returns early when
// the flag is false. Idle tools count as work since their temperature is asserted again
// periodically.
void IdleTempManager::refreshPendingWorkLocked() {
  hasPendingWork_ = !pendingIdles_.empty() || !pendingDisables_.empty() || !pendingHeatups_.empty() ||
                    !idleTools_.empty();
}

// An empty string means there is no context or no such tool; callers treat it as nothing to
// control.
std::string IdleTempManager::toolSection(int tool) const {
  if (mrdqCtx_ == nullptr) return "";
  const auto tools = mrdqCtx_->Lib()->Printer.GetAllTools();
  if (tool < 0 || tool >= static_cast<int>(tools.size())) return "";
  return tools[tool]->GetSectionName();
}

common::Result<mrdq::MaterialProfilesClient::Shared> IdleTempManager::toolProfile(int tool) const {
  if (mrdqCtx_ == nullptr) return common::Fail(kIdleTempError, "material profiles are unavailable");
  return mrdqCtx_->ToolMaterial(tool);
}

int IdleTempManager::printTemperature(const mrdq::MaterialProfile& profile) const {
  const storage::Storage* store = mrdqCtx_ != nullptr ? mrdqCtx_->Lib()->Storage : nullptr;
  // Layer 0 uses the first-layer temperature; without a store the normal one applies.
  const bool firstLayer = store != nullptr && store->GetCurrentLayer() == 0;
  return firstLayer ? profile.FlExtruderTemp : profile.ExtruderTemp;
}

common::Result<IdleTempManager::Heaters> IdleTempManager::readHeaters() const {
  if (mrdqCtx_ == nullptr || !mrdqCtx_->Lib()->HWInteractionAPI) {
    return common::Fail(kIdleTempError, "actions library is unavailable");
  }
  return TRY(mrdqCtx_->Lib()->HWInteractionAPI->GetHeatersState()).Heaters;
}

// The tool of the last toolchange wins. Before the first one the stored current tool is used, and
// -1 means unknown.
int IdleTempManager::activeLocked() {
  if (activeTool_ >= 0) return activeTool_;
  const storage::Storage* store = mrdqCtx_ != nullptr ? mrdqCtx_->Lib()->Storage : nullptr;
  return store != nullptr ? static_cast<int>(store->GetCurrentTool()) : -1;
}

void IdleTempManager::OnStart(gh::Parser* parser) {
  auto* provider = dynamic_cast<mrdq::MrdqActionLibProvider*>(parser);
  mrdq::MrdqActionsLib* lib = provider != nullptr ? provider->GetMrdqActionLib() : nullptr;
  if (lib == nullptr) return;
  // Done before m_ is taken, since a finishing worker needs that lock.
  joinWorkers();  // the tasks of the last stop were cancelled there
  std::vector<int> restartList;
  {
    std::lock_guard lock(m_);
    // The same job resumed; the next job's library may be given the last one's
    // address, so a job is told by its generation.
    if (lib->Lib()->Generation == job_) {
      const storage::Storage* store = lib->Lib()->Storage;
      const int current = store != nullptr ? static_cast<int>(store->GetCurrentTool()) : -1;
      activeTool_ = current;
      // The tool in use must not stay in any of these collections, or Process would cool it or
      // switch it off while printing.
      idleTools_.erase(current);
      pendingIdles_.erase(current);
      pendingHeatups_.erase(current);
      pendingDisables_.erase(current);
      const auto now = lib->Lib()->TimeNowWithoutPenalty();
      for (int tool : idleTools_) {
        auto due = pendingHeatups_.find(tool);
        // Idle tools get their idle command again after the resume, except those whose heat-up is
        // already due; Process warms these instead.
        if (due == pendingHeatups_.end() || due->second > now) pendingIdles_.insert(tool);
      }
      for (int tool : restart_) {
        if (tool != current) restartList.push_back(tool);
      }
      restart_.clear();
      refreshPendingWorkLocked();
    } else {
      cancelAllLocked(false);
      activeTool_ = -1;
      lastIdleAssert_ = {};
      pendingIdles_.clear();
      pendingHeatups_.clear();
      pendingDisables_.clear();
      idleTools_.clear();
      restart_.clear();
      hasPendingWork_ = false;
    }
    // Set before the calculations start, because the workers read the print temperature through
    // this context.
    mrdqCtx_ = lib;
    job_ = lib->Lib()->Generation;
  }
  // Started outside the block above, as startIdleCalculation locks m_ itself.
  for (int tool : restartList) startIdleCalculation(tool, *lib);
  // Old hooks are removed before new ones are registered, so a second start does not run the
  // handlers twice.
  for (auto& off : unhook_) off();
  unhook_.clear();
  unhook_.push_back(lib->HookStorage.T1XAfterToolchage.RegisterHook(
      [this](const mrdq::MrdqToolchangeCtx& ctx) { return AfterToolchange(ctx); }));
  unhook_.push_back(
      lib->Lib()->CommandsHooks.OnCommandProcessEnd.RegisterHook([this](gh::ActionsLib* const& l) { return Process(l); }));
  unhook_.push_back(
      lib->HookStorage.M532OnEnd.RegisterHook([this](mrdq::MrdqActionsLib* const& l) { return M532OnEnd(l); }));
}

void IdleTempManager::OnFinish(gh::Parser*) {
  {
    std::lock_guard lock(m_);
    // The idle and pending sets are kept as well, so OnStart can carry on with them if the job's
    // generation is unchanged.
    cancelAllLocked(true);
  }
  for (auto& off : unhook_) off();
  unhook_.clear();
  // The workers hold a plain pointer to the job's library, so they must have ended before it goes
  // away. The cancel signals fired above let them leave their wait.
  joinWorkers();
}

void IdleTempManager::markActive(int tool) {
  std::lock_guard lock(m_);
  activeTool_ = tool;
  idleTools_.erase(tool);
  pendingIdles_.erase(tool);
  pendingHeatups_.erase(tool);
  pendingDisables_.erase(tool);
  restart_.erase(tool);
  // Erasing the entry also disowns the worker: a result it still delivers no longer finds its own
  // calculation and is dropped.
  if (auto it = calculations_.find(tool); it != calculations_.end()) {
    it->second->cancel->Fire();
    calculations_.erase(it);
  }
  refreshPendingWorkLocked();
}

common::Status IdleTempManager::AfterToolchange(const mrdq::MrdqToolchangeCtx& ctx) {
  if (ctx.Lib == nullptr) return common::Ok();
  const int next = ctx.NextTool;
  // Marked active before the others are looked at, so a late result cannot idle the tool just
  // selected.
  markActive(next);
  const int tools = ctx.Lib->ToolCount();
  bool started = false;
  for (int j = 0; j < tools; ++j) {
    if (j == next || !toolNeedsIdle(*ctx.Lib, j)) continue;
    startIdleCalculation(j, *ctx.Lib);
    started = true;
  }
  if (!started && tools > 1) LogLine("[idle temp] no heated inactive tool after toolchange");
  return common::Ok();
}

// True for a tool whose profile has an idle temperature below its print temperature and whose
// heater has a target above 0. Any failed lookup gives false, which leaves the tool as it is.
bool IdleTempManager::toolNeedsIdle(mrdq::MrdqActionsLib& lib, int tool) {
  auto profile = lib.ToolMaterial(tool);
  if (!profile) {
    LogLine(Sprintf("[idle temp] unable to get tool profile: %v", profile.error()));
    return false;
  }
  if ((*profile)->IdleTemp >= (*profile)->ExtruderTemp) {
    LogLine(Sprintf("[idle temp] tool %d has no lower idle temperature", tool));
    return false;
  }
  const auto tools = lib.Lib()->Printer.GetAllTools();
  if (tool < 0 || tool >= static_cast<int>(tools.size())) return false;
  if (!lib.Lib()->HWInteractionAPI) return false;
  auto heaters = lib.Lib()->HWInteractionAPI->GetHeatersState();
  if (!heaters) {
    LogLine(Sprintf("[idle temp] unable to read heaters: %v", heaters.error()));
    return false;
  }
  auto entry = heaters->Heaters.find(tools[tool]->GetSectionName());
  return entry != heaters->Heaters.end() && entry->second.Target > 0;
}

// Rebuilds the job's present state as G-code, to be run before the rest of the job is timed: the
// table of line types, the current type, the position and the movement modes.
std::vector<std::string> IdleTempManager::BuildIdlePrecalcLines(mrdq::MrdqActionsLib& lib) {
  std::vector<std::string> lines;
  for (const auto& [type, line] : lib.LineMap.GetAllLines()) {
    lines.push_back(Sprintf("M1109 S%d V%d A%d P%d J%d", line.LineType, static_cast<std::int64_t>(line.BaseVelocity),
                            static_cast<std::int64_t>(line.BaseAcceleration), line.BaseProfile,
                            static_cast<std::int64_t>(line.Sqv)));
  }
  lines.push_back(Sprintf("M1105 S%d", lib.LineMap.GetCurrentLineType()));
  const auto& t = lib.Lib()->PositionTracker;
  // The replay starts in absolute modes, where the job's position is an absolute move;
  // it then goes on in the job's modes, or a relative job's moves would be replayed as
  // absolute ones.
  lines.push_back(Sprintf("G0 X%f Y%f Z%f F3600", t.GetAxisPosition('X'), t.GetAxisPosition('Y'), t.GetAxisPosition('Z')));
  lines.push_back(Sprintf("G92 E%f", t.GetAxisPosition('E')));
  if (t.IsRelative('X')) lines.push_back("G91");
  if (t.IsRelative('E')) lines.push_back("M83");
  return lines;
}

std::string IdleTempManager::IdleLookupCommand(mrdq::MrdqActionsLib& lib, int tool) {
  // With the heads inverted, tool 0 is looked up as T11 and tool 1 as T10; otherwise tool 0 is
  // T10.
  return Sprintf("T1%d", lib.Th0Inverted() ? (tool + 1) % 2 : tool);
}

void IdleTempManager::startIdleCalculation(int tool, mrdq::MrdqActionsLib& lib) {
  // Taken on the caller's thread before the worker starts, because the position and line types
  // change as the job goes on.
  auto lines = BuildIdlePrecalcLines(lib);
  auto calc = std::make_shared<Calculation>();
  {
    std::lock_guard lock(m_);
    // A newer calculation replaces the older one of the same tool, which is told to stop and finds
    // itself disowned.
    if (auto it = calculations_.find(tool); it != calculations_.end()) it->second->cancel->Fire();
    calculations_[tool] = calc;
    restart_.erase(tool);
  }
  std::lock_guard lock(workersMu_);
  std::erase_if(workers_, [](Worker& w) {
    // Workers that have set their flag are at their last statement, so this join is short and the
    // list does not grow with every toolchange.
    if (!w.done->load()) return false;
    w.task.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto work = [this, tool, calc, done, lib = &lib, lines = std::move(lines)]() mutable {
    runIdleCalculation(tool, calc, lib, std::move(lines));
    // Runs after every way out of the calculation, so Calculating does not stay true after a
    // failure.
    finishCalculation(tool, calc);
    *done = true;
  };
  workers_.push_back({common::StartThread("idle-temp", std::move(work)), done});
}

void IdleTempManager::finishCalculation(int tool, const CalcPtr& calc) {
  std::lock_guard lock(m_);
  // The pointer comparison keeps an old worker from removing the entry of its successor.
  if (auto it = calculations_.find(tool); it != calculations_.end() && it->second == calc) calculations_.erase(it);
}

void IdleTempManager::runIdleCalculation(int tool, CalcPtr calc, mrdq::MrdqActionsLib* lib,
                                         std::vector<std::string> lines) {
  auto profile = lib->ToolMaterial(tool);
  if (!profile) {
    LogLine(Sprintf("[idle temp] unable to get tool profile: %v", profile.error()));
    return;
  }
  const double print = printTemperature(**profile);
  const double idle = (*profile)->IdleTemp;
  const std::string cmd = IdleLookupCommand(*lib, tool);
  // Taken before the request, so the time spent starting the calculation counts as elapsed too.
  const auto start = clock().WallNow();
  auto id = options_.calculator.Start(cmd, lib->Lib()->ReadingID, lines);
  if (!id) {
    if (!calc->cancel->Fired()) LogLine(Sprintf("[idle temp] unable to start calculation: %v", id.error()));
    return;
  }
  const double heat = HeatupEstimate(print, idle);
  bool earlyIdle = false;
  // While the search runs, the print time already covered without a hit is a lower bound for the
  // tool's next use. With 60 s covered and 5 s elapsed, 55 s remain; against a heat-up of 34.2 s
  // plus the margin of 10 the tool can go idle at once.
  auto progress = [&](const tc::TimeCalculationSessionData& s) {
    if (earlyIdle || s.CurrentTime <= 0) return;
    const double elapsed = std::chrono::duration<double>(clock().WallNow() - start).count();
    const double remaining = s.CurrentTime - elapsed;
    // The flag is set only if the estimate was accepted; it later decides whether a tool needed
    // too soon has to be warmed again.
    if (remaining > heat + kEarlyIdleMargin && idleOnEstimate(tool, calc)) {
      earlyIdle = true;
      LogLine(Sprintf("[idle temp] tool %d is not needed for at least %v s; going idle", tool, remaining));
    }
  };
  auto [session, finished] = options_.calculator.Wait(*id, calc->cancel.get(), progress);
  if (!finished) {
    // The wait ended without a result, by the stop signal or otherwise, so the service is told to
    // drop the session. Messages are held back when the stop was our own.
    auto cancelled = options_.calculator.Cancel(*id);
    if (!calc->cancel->Fired()) {
      if (!cancelled) LogLine(Sprintf("[idle temp] unable to cancel calculation: %v", cancelled.error()));
      LogLine(Sprintf("[idle temp] calculation %s disappeared", *id));
    }
    return;
  }
  // The stop may have come after the result, so it is checked once more before anything is
  // applied.
  if (calc->cancel->Fired()) return;
  if (session.Cancelled) {
    LogLine(Sprintf("[idle temp] calculation %s cancelled", *id));
    return;
  }
  if (auto err = tc::SessionResultError(session); !err) {
    LogLine(Sprintf("[idle temp] calculation %s has no valid estimate: %v", *id, err.error()));
    return;
  }
  auto hit = tc::ParseTime(session.CommandHitTime);
  // A missing or unreadable hit time gives 0 s, which leads to the too-soon branch, so the tool is
  // kept hot or warmed.
  const double until =
      hit && *hit ? std::chrono::duration<double>(**hit - clock().WallNow()).count() : 0.0;
  const std::string prefix = Sprintf("[idleTemp:T1%d hook:TimeCalc]", tool);
  LogLine(Sprintf("%s print time before %s: %v s", prefix, cmd, session.PrintTime));
  LogLine(Sprintf("%s until: %v s", prefix, until));
  LogLine(Sprintf("%s used again: %t", prefix, !session.HitEof));
  LogLine(Sprintf("%s heatup: %v s", prefix, heat));
  // The end of the job came before the command, so the tool can be switched off.
  if (session.HitEof) {
    applyCalculation(tool, calc, std::nullopt);
  } else if (heat >= until) {
    if (earlyIdle) {
      warmToolNow(tool, calc);
    } else {
      LogLine(Sprintf("[idle temp] tool %d is needed too soon; it stays hot", tool));
    }
  } else {
    // The heat-up starts early by its own duration: needed in 120 s with 34.2 s of heating, it is
    // due in 85.8 s. Process compares against this same clock.
    applyCalculation(tool, calc, lib->Lib()->TimeNowWithoutPenalty() + Seconds(until - heat));
  }
}

bool IdleTempManager::idleOnEstimate(int tool, const CalcPtr& calc) {
  std::lock_guard lock(m_);
  auto it = calculations_.find(tool);
  // Refused for a replaced calculation and for the active tool. The calculation's entry stays,
  // unlike in the two methods below, because the final result is still to come.
  if (it == calculations_.end() || it->second != calc || tool == activeTool_) return false;
  idleTools_.insert(tool);
  pendingIdles_.insert(tool);
  refreshPendingWorkLocked();
  return true;
}

void IdleTempManager::warmToolNow(int tool, const CalcPtr& calc) {
  std::lock_guard lock(m_);
  auto it = calculations_.find(tool);
  if (it == calculations_.end() || it->second != calc) return;
  calculations_.erase(it);
  LogLine(Sprintf("[idle temp] tool %d is needed too soon; restoring print temperature", tool));
  idleTools_.erase(tool);
  pendingIdles_.erase(tool);
  // A due time in the past makes the next Process heat the tool.
  pendingHeatups_[tool] = mrdqCtx_->Lib()->TimeNowWithoutPenalty() - std::chrono::seconds(1);
  refreshPendingWorkLocked();
}

void IdleTempManager::applyCalculation(int tool, const CalcPtr& calc, std::optional<common::Clock::WallTime> heatup) {
  std::lock_guard lock(m_);
  auto it = calculations_.find(tool);
  if (it == calculations_.end() || it->second != calc) return;
  calculations_.erase(it);
  if (!heatup) {
    LogLine(Sprintf("[idle temp] tool %d is never used again; turning it off", tool));
    // A tool to be switched off leaves the other sets, or a later idle or heat-up command would
    // work against it.
    idleTools_.erase(tool);
    pendingIdles_.erase(tool);
    pendingHeatups_.erase(tool);
    pendingDisables_.insert(tool);
  } else {
    idleTools_.insert(tool);
    pendingIdles_.insert(tool);
    pendingHeatups_[tool] = *heatup;
    LogLine(Sprintf("[idle temp] tool %d will idle until %s", tool, tc::FormatTime(*heatup)));
  }
  refreshPendingWorkLocked();
}

void IdleTempManager::logThrottledLocked(const std::string& line) {
  const auto now = clock().WallNow();
  // One timestamp serves all throttled messages, so a different message within the five seconds is
  // dropped too. Without the limit a failing heater would log after each command.
  if (now - lastLog_ < kLogThrottle) return;
  lastLog_ = now;
  LogLine(line);
}

// Tells whether idle commands for other tools may be sent now. If the active tool's own data is
// missing they may, since there is nothing to compare.
bool IdleTempManager::protectActiveToolLocked(const Heaters& heaters, bool strict) {
  const int active = activeLocked();
  const std::string section = toolSection(active);
  if (active < 0 || section.empty()) return true;
  auto state = heaters.find(section);
  if (state == heaters.end()) return true;
  auto profile = toolProfile(active);
  if (!profile) return true;
  // With an idle temperature of 160, a target of 165 or less counts as idle. The tool is then
  // queued for heating and the other tools wait.
  if (state->second.Target <= (*profile)->IdleTemp + kIdleBand) {
    LogLine(Sprintf("[idle temp] active tool %d is at idle temperature; restoring print temperature", active));
    idleTools_.erase(active);
    pendingIdles_.erase(active);
    pendingHeatups_[active] = mrdqCtx_->Lib()->TimeNowWithoutPenalty() - std::chrono::seconds(1);
    return false;
  }
  // The strict form also waits for the nozzle to get warm: at a target of 220 it must have reached
  // 195.
  if (strict) return state->second.Temperature >= state->second.Target - kActiveNearTarget;
  return true;
}

common::Status IdleTempManager::setIdleTemperatureLocked(int tool, Heaters& heaters) {
  const std::string section = toolSection(tool);
  if (section.empty()) {
    idleTools_.erase(tool);
    return common::Ok();
  }
  auto state = heaters.find(section);
  // A nozzle that is off stays off, and one already at or below idle needs no command; both count
  // as done.
  if (state != heaters.end() && state->second.Target <= 0) return common::Ok();
  auto profile = TRY(toolProfile(tool));
  if (state != heaters.end() && state->second.Target <= profile->IdleTemp) return common::Ok();
  RETURN_IF_ERROR(mrdqCtx_->Lib()->SetTemperature(section, profile->IdleTemp)());
  // The reading is shared by the whole pass, so it is updated for the steps that follow.
  if (state != heaters.end()) state->second.Target = profile->IdleTemp;
  LogLine(Sprintf("[idle temp] sent tool %d to idle", tool));
  return common::Ok();
}

common::Status IdleTempManager::setPrintTemperatureLocked(int tool, Heaters& heaters) {
  const std::string section = toolSection(tool);
  auto state = section.empty() ? heaters.end() : heaters.find(section);
  // A nozzle the job switched off is not heated again.
  if (section.empty() || (state != heaters.end() && state->second.Target <= 0)) {
    idleTools_.erase(tool);
    return common::Ok();
  }
  auto profile = TRY(toolProfile(tool));
  // The layer is looked up now, when the command goes out, so a tool idled on the first layer gets
  // the temperature of the current one.
  RETURN_IF_ERROR(mrdqCtx_->Lib()->SetTemperature(section, printTemperature(*profile))());
  if (state != heaters.end()) state->second.Target = printTemperature(*profile);
  LogLine(Sprintf("[idle temp] sent tool %d to heatup", tool));
  return common::Ok();
}

void IdleTempManager::assertIdleToolsLocked(Heaters& heaters) {
  if (idleTools_.empty() || !protectActiveToolLocked(heaters, false)) return;
  const int active = activeLocked();
  const auto now = mrdqCtx_->Lib()->TimeNowWithoutPenalty();
  // A copy, because setIdleTemperatureLocked may erase from idleTools_ during the loop.
  const std::set<int> tools = idleTools_;
  for (int tool : tools) {
    // Tools still waiting for their first idle command wait for the strict check.
    if (tool == active || pendingDisables_.contains(tool) || pendingIdles_.contains(tool)) continue;
    auto due = pendingHeatups_.find(tool);
    // A due heat-up is left to Process; an idle command here would undo it.
    if (due != pendingHeatups_.end() && due->second <= now) continue;
    if (auto st = setIdleTemperatureLocked(tool, heaters); !st) {
      logThrottledLocked(Sprintf("[idle temp] unable to set idle temperature: %v", st.error()));
    }
  }
}

// Sends the waiting commands in the order idle, off, heat-up, then the periodic idle assertion.
// Failures are logged and the status stays Ok, so a heater problem here does not fail the job's
// command; what could not be sent stays pending for the next call.
common::Status IdleTempManager::Process(gh::ActionsLib*) {
  if (!hasPendingWork_) return common::Ok();
  std::lock_guard lock(m_);
  if (mrdqCtx_ == nullptr) return common::Ok();
  std::optional<Heaters> heaters;
  bool read = false;
  // Reads the heaters on first use and at most once per pass, whether or not the read succeeds.
  auto states = [&]() -> Heaters* {
    if (!read) {
      read = true;
      auto got = readHeaters();
      if (got) {
        heaters = std::move(*got);
      } else {
        logThrottledLocked(Sprintf("[idle temp] unable to read heaters: %v", got.error()));
      }
    }
    return heaters ? &*heaters : nullptr;
  };
  const int active = activeLocked();
  if (!pendingIdles_.empty()) {
    // If the active nozzle is still cold or wrongly idle, the pending idles are kept for a later
    // pass.
    if (Heaters* h = states(); h != nullptr && protectActiveToolLocked(*h, true)) {
      pendingIdles_.erase(active);
      const std::set<int> tools = pendingIdles_;
      for (int tool : tools) {
        if (auto st = setIdleTemperatureLocked(tool, *h); !st) {
          logThrottledLocked(Sprintf("[idle temp] unable to set idle temperature: %v", st.error()));
        } else {
          pendingIdles_.erase(tool);
        }
      }
    }
  }
  for (const int tool : std::set<int>(pendingDisables_)) {
    const std::string section = toolSection(tool);
    if (section.empty()) {
      pendingDisables_.erase(tool);
      continue;
    }
    if (auto st = mrdqCtx_->Lib()->SetTemperature(section, 0)(); !st) {
      logThrottledLocked(Sprintf("[idle temp] unable to turn tool off: %v", st.error()));
      continue;
    }
    LogLine(Sprintf("[idle temp] sent tool %d to off", tool));
    pendingDisables_.erase(tool);
  }
  const auto now = mrdqCtx_->Lib()->TimeNowWithoutPenalty();
  // Copied here, after the idle step, so a heat-up that protectActiveToolLocked just queued for
  // the active tool goes out in the same pass.
  for (const auto& [tool, due] : std::map<int, common::Clock::WallTime>(pendingHeatups_)) {
    if (due > now) continue;
    Heaters* h = states();
    if (h == nullptr) break;
    if (auto st = setPrintTemperatureLocked(tool, *h); !st) {
      logThrottledLocked(Sprintf("[idle temp] unable to set heatup temperature: %v", st.error()));
      continue;
    }
    pendingHeatups_.erase(tool);
    // Removed from the idle set before the assertion below, which would otherwise cool the tool
    // again.
    idleTools_.erase(tool);
  }
  const auto wall = clock().WallNow();
  if (!idleTools_.empty() && wall - lastIdleAssert_ >= kIdleAssertPeriod) {
    // Set before the read, so a failed read also waits a full second for its next try.
    lastIdleAssert_ = wall;
    if (Heaters* h = states(); h != nullptr) assertIdleToolsLocked(*h);
  }
  refreshPendingWorkLocked();
  return common::Ok();
}

common::Status IdleTempManager::M532OnEnd(mrdq::MrdqActionsLib* lib) {
  if (lib == nullptr || !lib->ActionsLib) return common::Ok();
  std::lock_guard lock(m_);
  if (idleTools_.empty()) return common::Ok();
  auto heaters = readHeaters();
  if (!heaters) {
    logThrottledLocked(Sprintf("[idle temp] unable to read heaters: %v", heaters.error()));
    return common::Ok();
  }
  // Asserts the idle temperatures at once, without the one-second limit Process keeps.
  assertIdleToolsLocked(*heaters);
  refreshPendingWorkLocked();
  return common::Ok();
}

}  // namespace varnod::modules::gcode_player::playback

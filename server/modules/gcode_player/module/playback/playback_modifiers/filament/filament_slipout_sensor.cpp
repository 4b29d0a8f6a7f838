/*
 * Samples the encoder in a background loop and answers a slip from the hook that runs at a
 * command's start. A tick pops a measurement, records it in history_ and sets fc_triggered_;
 * process() acts on that flag only while fc_handled_ is false, and handleRunout() then clears the
 * nozzle or fails with actions to play instead. The two flags are the handover between loop and
 * hooks, and collectorMu_ guards the collector pointers. While the trigger is set the loop takes
 * no samples, so whoever sets it must also clear it.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_slipout_sensor.h"

#include <exception>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"

namespace varnod::modules::gcode_player::playback::filament {

namespace gh = gcode_handling;

namespace {

constexpr char kClearCancelled[] = "[fss] clear cycle cancelled by cancel";
constexpr double kClearLength = 30;     // mm pushed through per attempt
constexpr double kClearFeedrate = 120;  // mm/min
constexpr double kClearLift = 1;        // mm over the job while the channel is cleared
constexpr int kCoolBy = 50;             // °C below the profile's target for the second attempt
constexpr double kTemperatureBand = 5;  // °C
// Counts failures in a row: the 20th ends the wait, after 19 pauses of 500 ms, or about 9.5 s.
constexpr int kReadFailuresAllowed = 20;

// Runs `f` when it goes out of scope.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  // A copy would run the exit action twice.
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

// May be null; the helpers below then report no cancel and skip the state text and busy flag.
gh::services::IGCodePlayerControls* ControlsOf(gh::ActionsLib* lib) { return lib->GCodePlayerControls.get(); }

bool PendingCancel(gh::ActionsLib* lib) {
  auto* controls = ControlsOf(lib);
  return controls != nullptr && controls->IsPendingCancel();
}

void SetStateText(gh::ActionsLib* lib, const std::string& text) {
  if (auto* controls = ControlsOf(lib)) controls->SetStateText(text);
}

void SetBusy(gh::ActionsLib* lib, bool busy) {
  if (auto* controls = ControlsOf(lib)) controls->SetBusy(busy);
}

}  // namespace

// ---- lifecycle -------------------------------------------------------------------------

FilamentSlipout::FilamentSlipout(hwdata::Printer printer, FilamentModifierServices services)
    : FilamentModifierBase(std::move(printer), std::move(services)) {}

// The loop uses this class's members, so it has to end before they are destroyed; the base
// destructor would run too late.
FilamentSlipout::~FilamentSlipout() { stopLoop(); }

std::shared_ptr<FcHelper> FilamentSlipout::Connect() {
  auto sensor = FilamentModifierBase::Connect([this] { return is_running_.load(); });
  if (!sensor) return nullptr;
  std::lock_guard lock(collectorMu_);
  // An existing collector stays, with whatever it has gathered; OnStart is the place that replaces
  // it. The collector is given a plain reference, so sensor_ is kept beside it to hold the helper
  // alive.
  if (!collector_) {
    sensor_ = sensor;
    collector_ = std::make_shared<EncoderDataCollector>(*sensor_);
  }
  return sensor;
}

// Hands out a shared copy, so a caller can finish its request on the old collector while OnStart
// puts in a new one, and the mutex is not held during requests.
std::shared_ptr<EncoderDataCollector> FilamentSlipout::collector() const {
  std::lock_guard lock(collectorMu_);
  return collector_;
}

void FilamentSlipout::WebserverHook(webengine::RouteGroup& group) {
  group.GET("/state", [this](webengine::Context& c) { c.JSON(200, common::Json(GetState())); },
            webengine::Docs::Doc("The filament slip check's sample history (FilamentSlipoutState)",
                                 {{200, "FilamentSlipoutState"}}),
            {.non_blocking = true});
}

void FilamentSlipout::OnStart(gh::Parser* parser) {
  // The previous loop must be gone before the trace file, the flags and the runout helper below
  // are changed under it.
  stopLoop();
  if (!takeJob(parser)) return;

  if (services_.TraceDir.empty()) {
    tracelog_.Close();
  } else if (auto st = tracelog_.Open(slip_trace::SlipTracePath(services_.TraceDir)); !st) {
    modframe::LogLine(common::Sprintf("[fss] Unable to set logfile: %s", st.error().Message()));
  }

  // Without this a second start would leave the first start's hooks in place, and every command
  // would reach process() twice.
  unhookAll();
  auto& hooks = ctx_.lib->CommandsHooks;
  unhookF_ = {
      hooks.OnCommandProcessStart.RegisterHook([this](gh::ActionsLib* const& l) { return process(l); }),
      hooks.G92BeforeReset.RegisterHook([this](gh::ActionsLib* const&) { return suspend(), common::Ok(); }),
      hooks.G92AfterReset.RegisterHook([this](gh::ActionsLib* const&) { return release(), common::Ok(); }),
      hooks.ToolchangeOnStart.RegisterHook([this](gh::ActionsLib* const&) { return suspend(), common::Ok(); }),
      hooks.ToolchangeOnEnd.RegisterHook([this](gh::ActionsLib* const&) { return release(), common::Ok(); }),
  };

  was_homed_ = false;
  fc_handled_ = false;
  fc_triggered_ = false;
  resetSamples();
  {
    // A new collector for every start: nothing of the previous run is summed.
    std::lock_guard lock(collectorMu_);
    sensor_ = link_.Get();
    collector_ = sensor_ ? std::make_shared<EncoderDataCollector>(*sensor_) : nullptr;
  }
  runoutHelper_.emplace(services_.Materials, Printer);
  // Last, because the first tick runs at once and reads everything set up above.
  startLoop([this] { mainLoop(); });
}

void FilamentSlipout::OnFinish(gh::Parser*) {
  // Hooks go first so that no further command starts a response, then the loop, so that no tick
  // uses the collector after the Stop below.
  unhookAll();
  stopLoop();
  if (auto c = collector()) {
    if (auto st = c->Stop(); !st) {
      modframe::LogLine(common::Sprintf("[fss] cannot stop encoder sample collection: %s", st.error().Message()));
    }
  }
}

void FilamentSlipout::mainLoop() {
  if (!Connect()) return;
  // The first tick comes right after connecting, not one period later. Ticks are skipped while the
  // trigger stands, which keeps the verdict unchanged until the hook has dealt with it.
  do {
    if (!fc_triggered_) processLoopTick();
  } while (sleepWhileRunning(services_.SlipPeriod));
}

// ---- the check ---------------------------------------------------------------------

bool FilamentSlipout::enabledForTool(int tool) const {
  if (!Printer.GetFilamentControlForTool(tool).first) return false;
  auto on = store().GetEncoderUsedInFssState(tool);
  // A setting that yields no value counts as off.
  return on && *on;
}

common::Status FilamentSlipout::discardEncoderSamples(int tool) {
  auto c = collector();
  if (!c) return common::Ok();
  // A watched tool gets its collection reset and goes on; for any other tool it is stopped. Having
  // no collector at all is a success, since there is nothing to drop.
  common::Status st = enabledForTool(tool) ? c->Reset(tool) : c->Stop();
  if (!st) modframe::LogLine(common::Sprintf("[fss] cannot reset encoder sample collection: %s", st.error().Message()));
  return st;
}

void FilamentSlipout::suspend() {
  // Handled is raised before the trigger, so process() never sees this artificial trigger as a
  // pending slip. The trigger itself is what keeps the loop from sampling.
  fc_handled_ = true;
  fc_triggered_ = true;
  (void)discardEncoderSamples(static_cast<int>(store().GetCurrentTool()));
  resetSamples();
}

void FilamentSlipout::release() {
  (void)discardEncoderSamples(static_cast<int>(store().GetCurrentTool()));
  // The flags fall only after the samples are dropped, so later ticks do not measure across the
  // position jump.
  fc_handled_ = false;
  fc_triggered_ = false;
  resetSamples();
}

void FilamentSlipout::processLoopTick() {
  try {
    if (!was_homed_) {
      auto homed = services_.HomedAxes();
      if (!homed) {
        modframe::LogLine(common::Sprintf("[fss] error getting homed axes %s", homed.error().Message()));
        return;
      }
      // Index 2 is Z. Once it is seen homed, was_homed_ saves the query on later ticks until the
      // next OnStart.
      if (!(*homed)[2]) return;
      was_homed_ = true;
    }
    const bool first_layer_too = [&] {
      auto on = store().GetUseFSSOnFirstLayer();
      return on && *on;
    }();
    const int tool = static_cast<int>(store().GetCurrentTool());
    if (store().GetCurrentLayer() > 0 || first_layer_too) {
      if (!Printer.GetFilamentControlForTool(tool).first) {
        (void)discardEncoderSamples(tool);
        resetSamples();
        return;
      }
      if (enabledForTool(tool)) {
        const auto [good, ok] = getFcStatusForTool(tool);
        // Without a usable measurement neither the history nor the flags change.
        if (ok) {
          // Good, bad, good, bad from a full history gives 0b11111010: three good among the last
          // five, which triggers. A click triggers even when the history alone would not.
          const bool slip = history_.Record(good);
          const bool triggered = slip || history_.Click();
          fc_handled_ = false;
          fc_triggered_ = triggered;
        }
        return;
      }
    }
    (void)discardEncoderSamples(tool);
    // Reached on the first layer without the user's setting, or when the check is off for the
    // tool: old samples must not count once checking begins.
    resetSamples();
  } catch (const std::exception& e) {
    // A throwing tick is logged and dropped; the loop tries again at the next period.
    modframe::LogLine(common::Sprintf("[fss] recovered. Error:\n%s", e.what()));
  }
}

// Returns (good, ok); with ok false the first value means nothing and the caller records no
// sample.
std::pair<bool, bool> FilamentSlipout::getFcStatusForTool(int tool) {
  auto c = collector();
  if (!c) return {false, false};
  auto popped = c->Pop(tool);
  if (!popped) {
    modframe::LogLine(common::Sprintf("[fss] encData err: %s", popped.error().Message()));
    return {false, false};
  }
  const auto& [data, fresh] = *popped;
  if (!fresh) return {false, false};
  const double calib = store().GetEncoderCalibraton(tool).value_or(1.0);
  const double tolerance = store().GetEncoderValueRange(tool).value_or(kDefaultSlipTolerance);
  if (!data.HasFilament) {
    // A missing filament is the runout watch's business where it covers the tool.
    auto covered = store().GetEncoderUsedInFrsState(tool);
    // A bad sample is recorded only when the runout setting is known to be off; if it is on or
    // cannot be read, the tick is skipped.
    return {false, covered && !*covered};
  }
  const SlipMeasurement m = MeasureSlip(data, calib, tolerance);
  tracelog_.WriteLine(m.Trace());
  if (m.click) {
    modframe::LogLine(common::Sprintf("[fss:click] encoder backward: %f, nominal backward: %f, nominal forward: %f",
                                      m.back, m.eb, m.ef));
    // Set before the caller records the bad sample, so its Click() test triggers in the same tick.
    // With 0.8 mm back while 1 mm is pushed, one bad sample is enough.
    history_.SetClick();
    return {false, true};
  }
  if (m.under) modframe::LogLine(SpacedLine("[fss:triggered] enc:", m.fwd + kTravelNoise, "extr:", m.expected));
  return {!m.under, true};
}

common::Status FilamentSlipout::process(gh::ActionsLib* lib) {
  if (!fc_triggered_ || fc_handled_) return common::Ok();
  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  if (enabledForTool(tool)) {
    // Set before the response, so a process() call made while it runs returns at once.
    fc_handled_ = true;
    resetSamples();
    return handleRunout(lib);
  }
  (void)discardEncoderSamples(tool);
  // The check was switched off between the trigger and this command: the slip is forgotten and
  // ticks resume.
  fc_triggered_ = false;
  resetSamples();
  return common::Ok();
}

// ---- the response ------------------------------------------------------------------

common::Status FilamentSlipout::setNozzleTarget(gh::ActionsLib* lib, const std::string& section, int target) {
  // HEATER takes the part after the last space; a section without a space is used whole.
  const std::size_t space = section.rfind(' ');
  const std::string name = space == std::string::npos ? section : section.substr(space + 1);
  return lib->Send(common::Sprintf("SET_HEATER_TEMPERATURE HEATER=%s TARGET=%d", name, target));
}

void FilamentSlipout::goToCleanerPoint(gh::ActionsLib* lib, double x, double y) {
  (void)lib->GoTo({{'X', x}, {'Y', y}, {'F', Printer.ServicesFeedrate}})();
}

void FilamentSlipout::waitMs(gh::ActionsLib* lib, int ms) {
  if (lib->GCodeQueue) lib->GCodeQueue->Sleep(std::chrono::milliseconds(ms));
}

ClearResult FilamentSlipout::tryToClear(gh::ActionsLib* lib) {
  lib->StartTimePenalty();
  SetBusy(lib, true);
  // Stays false until M82 and G90 have been sent, so leaving early for want of a cleaner restores
  // no modes. The exit action reads it by reference, hence its place before it.
  bool restore_modes = false;
  // In this order on every exit: the job's modes, its state, the time penalty.
  Deferred exit([lib, &restore_modes] {
    if (restore_modes) (void)lib->RestoreMovementMode()();
    (void)lib->ClearState()();
    lib->StopTimePenalty();
  });

  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  const auto cleaner = gh::GetCleanerAbsPositionForTool(&StoreOf(*lib), Printer, tool);
  if (!cleaner) {
    modframe::LogLine(common::Sprintf("[fss] no cleaner for tool %d, skip clearing", tool));
    return ClearResult::kFailed;
  }
  const auto [approach, point, leave] = lib->GetCleanerPathPos(*cleaner);
  (void)lib->Send("M82");
  (void)lib->Send("G90");
  // M82 and G90 make E and XY absolute, which the cleaner points and the E target in
  // clearAttempt() rely on.
  restore_modes = true;
  goToCleanerPoint(lib, approach.X, approach.Y);
  // Both attempts push from this E value and set it back afterwards, so the job's extruder
  // position is the same when it goes on.
  const double e0 = lib->PositionTracker.GetAxisPosition('E');

  // Whether a pending cancel ends the clearing here.
  auto cancelled_here = [lib] {
    if (!PendingCancel(lib)) return false;
    modframe::LogLine(kClearCancelled);
    return true;
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      auto cancelled = coolNozzleAndHeatBack(lib, tool);
      if (!cancelled) {
        modframe::LogLine(
            common::Sprintf("[fss] cannot prepare the second clear attempt: %s", cancelled.error().Message()));
        return ClearResult::kFailed;
      }
      // The cooling has moved the head to the standby place, so the modes are sent again and the
      // approach is repeated before the second push.
      if (*cancelled || cancelled_here()) return ClearResult::kCancelled;
      (void)lib->Send("M82");
      (void)lib->Send("G90");
      goToCleanerPoint(lib, approach.X, approach.Y);
    }
    if (clearAttempt(lib, tool, point, e0, attempt)) {
      goToCleanerPoint(lib, leave.X, leave.Y);
      return ClearResult::kCleared;
    }
    // Asked only after a failed attempt: a clearing that worked counts as cleared even with a
    // cancel pending.
    if (cancelled_here()) return ClearResult::kCancelled;
  }
  return ClearResult::kFailed;
}

bool FilamentSlipout::clearAttempt(gh::ActionsLib* lib, int tool, geometry::Point2D cleaner_point, double e0,
                                   int attempt) {
  SetStateText(lib, common::Sprintf("Прочистка канала: попытка %d/2", attempt));
  modframe::LogLine(SpacedLine("[fss] clear attempt", attempt));
  (void)lib->Send("DRAV_WAIT_MOVES");
  // The moves are waited out before the reset, or earlier travel would be measured along with the
  // push. If the reset fails the measurement would mean nothing, so the attempt fails.
  if (!discardEncoderSamples(tool)) return false;
  goToCleanerPoint(lib, cleaner_point.X, cleaner_point.Y);
  (void)lib->GoTo({{'E', e0 + kClearLength}, {'F', kClearFeedrate}})();
  (void)lib->Send("DRAV_WAIT_MOVES");
  (void)lib->Send(common::Sprintf("G92 E%f", e0));
  // The G92 went out as a raw line, so the tracker is told the same value. With e0 = 100 the push
  // ends at E130 and both return to 100; otherwise the second attempt's move to E130 would feed
  // nothing.
  lib->PositionTracker.SetAxisPosition('E', e0);
  (void)lib->Send("DRAV_WAIT_MOVES");
  waitMs(lib, 1000);

  auto c = collector();
  if (!c) return false;
  auto popped = c->Pop(tool);
  // A failed read, no new data and a missing filament all count as a failed attempt.
  if (!popped || !popped->second || !popped->first.HasFilament) return false;
  const EncoderData& data = popped->first;
  const double fwd = Calibrate(data, StoreOf(*lib).GetEncoderCalibraton(tool).value_or(1.0)).fwd;
  const double ef = data.ExtruderTravel[1];
  modframe::LogLine(SpacedLine("[fss] extruded", ef, "; encoder registered", fwd));
  // Uses its own default tolerance, not the slip check's. In the tests 20.9 mm seen for 30 mm
  // pushed fails and 30 mm passes.
  return FeedMatches(fwd, ef, StoreOf(*lib).GetEncoderValueRange(tool).value_or(kDefaultClearTolerance));
}

// Gives false when the nozzle is hot again and the second attempt may start, true when cancelled,
// or an error.
common::Result<bool> FilamentSlipout::coolNozzleAndHeatBack(gh::ActionsLib* lib, int tool) {
  const std::string section = HeaterSectionOf(Printer, tool);
  if (section.empty()) return common::Fail(common::Errorf(common::kGenericError, "invalid tool %d", tool));
  auto profile = services_.Materials(tool);
  if (!profile) {
    return common::Fail(common::Errorf(common::kGenericError, "cannot read the tool profile: %w", profile.error()));
  }
  const int target = StoreOf(*lib).GetCurrentLayer() <= 0 ? (*profile)->FlExtruderTemp : (*profile)->ExtruderTemp;
  // A target of 50 would give a cool target of 0, and a lower one a negative value.
  if (target <= kCoolBy) {
    return common::Fail(common::Errorf(common::kGenericError, "profile target %d is too low to cool", target));
  }
  // The nozzle goes back to the print's temperature whatever happens below.
  Deferred restore([this, lib, &section, target] {
    // Runs on success too, so for a 220 target the commands sent are 170, 220 and 220 again.
    if (auto st = setNozzleTarget(lib, section, target); !st) {
      modframe::LogLine(common::Sprintf("[fss] cannot restore nozzle target: %s", st.error().Message()));
    }
  });
  SetBusy(lib, false);
  const int cool = target - kCoolBy;
  SetStateText(lib, common::Sprintf("Прочистка канала: остывание сопла до %d °C", cool));
  (void)lib->GoToToolCleanerStandby(static_cast<int>(StoreOf(*lib).GetCurrentTool()))();
  modframe::LogLine(
      common::Sprintf("[fss] cool nozzle for the second clear attempt: profile target %d -> %d", target, cool));
  if (auto st = setNozzleTarget(lib, section, cool); !st) {
    return common::Fail(common::Errorf(common::kGenericError, "cannot cool nozzle: %w", st.error()));
  }
  auto cancelled = waitNozzleTemperature(lib, section, cool, true);
  if (!cancelled) return cancelled;
  // Asked again because a cancel may arrive just after the last check inside the wait.
  if (*cancelled || PendingCancel(lib)) {
    modframe::LogLine("[fss] clear cycle cancelled during nozzle cooling");
    return true;
  }
  SetStateText(lib, common::Sprintf("Прочистка канала: нагрев сопла до %d °C", target));
  modframe::LogLine(common::Sprintf("[fss] heat nozzle after cooling: %d -> %d", cool, target));
  if (auto st = setNozzleTarget(lib, section, target); !st) {
    return common::Fail(common::Errorf(common::kGenericError, "cannot heat nozzle: %w", st.error()));
  }
  cancelled = waitNozzleTemperature(lib, section, target, false);
  if (!cancelled) return cancelled;
  if (*cancelled || PendingCancel(lib)) {
    modframe::LogLine("[fss] clear cycle cancelled during nozzle heating");
    return true;
  }
  // Busy again for the second attempt; the cancel and error returns since the cooling began leave
  // it off.
  SetBusy(lib, true);
  return false;
}

common::Result<bool> FilamentSlipout::waitNozzleTemperature(gh::ActionsLib* lib, const std::string& section,
                                                            int target, bool cooling) {
  int failures = 0;
  while (true) {
    if (PendingCancel(lib)) return true;
    // A missing client is treated as a failed read and runs into the same limit.
    auto heaters = lib->HWInteractionAPI
                       ? lib->HWInteractionAPI->GetHeatersState()
                       : common::Result<gh::services::HeatersData>(common::Fail(common::Error("no state client")));
    if (!heaters) {
      modframe::LogLine(common::Sprintf("[fss] cannot read nozzle temperature: %s", heaters.error().Message()));
      if (++failures >= kReadFailuresAllowed) {
        return common::Fail(common::Errorf(common::kGenericError, "cannot read nozzle temperature: %w", heaters.error()));
      }
      waitMs(lib, 500);
      continue;
    }
    failures = 0;
    auto heater = heaters->Heaters.find(section);
    if (heater == heaters->Heaters.end()) {
      // Unlike a failed read this is not retried: the state was read and does not hold the heater.
      return common::Fail(common::Errorf(common::kGenericError, "heater %s is not available", section));
    }
    const double t = heater->second.Temperature;
    // One-sided: cooling to 170 ends at 175 or below, heating to 220 ends at 215 or above.
    if (cooling ? t <= target + kTemperatureBand : t >= target - kTemperatureBand) return false;
    waitMs(lib, 500);
  }
}

common::Status FilamentSlipout::handleRunout(gh::ActionsLib* lib) {
  const int tool = static_cast<int>(StoreOf(*lib).GetCurrentTool());
  // On every exit the samples made by the clearing are dropped and the trigger falls, which lets
  // the loop tick again.
  Deferred done([this, tool] {
    (void)discardEncoderSamples(tool);
    resetSamples();
    fc_triggered_ = false;
  });
  services_.AddEvent(FlowControlEvent(tool));
  (void)lib->SavePosition()();
  const double held = lib->HeldLift;
  (void)lib->LiftAway(kClearLift, 600)();

  const ClearResult r = tryToClear(lib);
  // A cancelled clearing also takes the head back and returns Ok, without the stopped-feeding
  // event.
  if (r != ClearResult::kFailed) {
    if (lib->SavedPositionCount() > 0) (void)lib->RestorePositionXYnZ()();
    return common::Ok();
  }

  auto hotswap = StoreOf(*lib).GetHotswapState();
  // The tool is marked before the replacement actions are chosen below, and only with hot swap on.
  if (hotswap && *hotswap) lib->CloggedTools[tool] = true;
  (void)lib->PopNDelPosition()();
  // The lift goes on with what comes instead of the tool: the pause's way back or the
  // swap's takes the nozzle down to the job's height. Only what the lift added goes: one
  // the motion host refused at the top of the print volume added nothing, and taking
  // its height off would send the way back below the job's height, into the part.
  lib->HeldLift = held;
  auto sensor = link_.Get();
  auto [actions, swapped] = ActionsInsteadOfTool(*runoutHelper_, ctx_, lib, sensor.get(), "сработал контроль подачи");
  services_.AddEvent(swapped ? kHotswapEvent : StoppedFeedingEvent(static_cast<int>(StoreOf(*lib).GetCurrentTool())));
  // This failure carries work, not a fault: the pause or swap actions to be played before the
  // command.
  return common::Fail(gh::PlayMore(std::move(actions)));
}

}  // namespace varnod::modules::gcode_player::playback::filament

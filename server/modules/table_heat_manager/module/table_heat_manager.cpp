/*
 * Turns a requested surface temperature into bed commands through two loops over shared atomics. A
 * request stores its target and a starting status; loopTick reads the heater cache, steps the
 * status and writes managerRequestedTemperature_; tableTempTick compares that with the target the
 * motion host reports and sends it when they differ. The module around the reactor supplies the
 * heater source, the sending connection and the routes.
 */
#include "server/modules/table_heat_manager/module/table_heat_manager.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/hw_interaction/zelto_reactor/zelto_reactor.h"
#include "server/modules/table_heat_manager/module/bed_model.h"

namespace varnod::modules::table_heat_manager {

namespace {

using webengine::Docs;

std::int32_t Trunc(double v) { return static_cast<std::int32_t>(v); }

}  // namespace

std::int32_t ClampTarget(double requested, int max_temp) {
  // The negated comparison also catches NaN, which would otherwise reach the integer cast. With a
  // maximum of 185, 67.9 gives 67 and 300 gives 185.
  if (!(requested > 0)) return 0;
  return Trunc(std::min<double>(requested, max_temp));
}

heatManagerReactor::heatManagerReactor(common::Clock& clock, hwdata::Printer printer, HeatersSource heaters,
                                       BedTargetSink send, int max_temp)
    : clock_(clock), printer_(std::move(printer)), heaters_(std::move(heaters)), send_(std::move(send)), max_temp_(max_temp) {}

heatManagerReactor::~heatManagerReactor() {
  // The signal ends both pauses early, and the joins keep the loops from using members that are
  // being destroyed. A reactor that was never started has nothing to join.
  stop_.Fire();
  if (state_loop_.joinable()) state_loop_.join();
  if (command_loop_.joinable()) command_loop_.join();
}

void heatManagerReactor::Start() {
  // Each loop pauses before its tick, so the first tick comes one period after the start.
  state_loop_ = common::StartThread("thm-state", [this] {
    while (!clock_.SleepFor(kLoopPeriod, &stop_)) loopTick();
  });
  command_loop_ = common::StartThread("thm-bed", [this] {
    while (!clock_.SleepFor(kLoopPeriod, &stop_)) tableTempTick();
  });
}

double heatManagerReactor::HeaterTarget(std::int32_t target) const {
  return heaterTargetFor(ClampTarget(target, max_temp_), printer_.BedTargetCoefficients);
}

// These are separate loads, so a reply may mix values from before and after a running tick.
TableHeaterState heatManagerReactor::GetState() const {
  return TableHeaterState{userRequestedTarget_.load(), state_.load(), visualTemperature_.load(),
                          managerRequestedTemperature_.load()};
}

// Negative when the stage has run out and no tick has ended it yet.
std::optional<std::chrono::nanoseconds> heatManagerReactor::StageTimeLeft() const {
  std::lock_guard lock(stage_mu_);
  if (!stageChangeTime_) return std::nullopt;
  return *stageChangeTime_ - clock_.Now();
}

std::int32_t heatManagerReactor::EndTime() const {
  std::lock_guard lock(stage_mu_);
  return endTime_;
}

// Clamped although the request already was, because the target curve can lead above the maximum:
// on 1.2x - 5 a surface of 185 asks for 217 and is held to 185.
void heatManagerReactor::setManagerRequested(double r) {
  managerRequestedTemperature_.store(ClampTarget(r, max_temp_));
}

void heatManagerReactor::setCoolingTarget(double x) {
  setManagerRequested(heaterTargetFor(userRequestedTarget_.load(), printer_.BedTargetCoefficients));
  visualTemperature_.store(Trunc(x));
}

// Picks the starting status from the last measured surface temperature. With 80 measured, a
// request of 60 or 80 cools to its target, one of 100 takes `colder_state`, and 0 cools off.
void heatManagerReactor::set(std::int32_t target, TableStatus colder_state, bool log) {
  const std::int32_t u = ClampTarget(target, max_temp_);
  userRequestedTarget_.store(u);
  // Nothing is confirmed for the new target yet; a stale value could make tableTempTick take the
  // motion host's 0 for a dropped request.
  held_.store(-1);
  {
    std::lock_guard lock(stage_mu_);
    // An empty change time makes the next stage 1 tick plan the stage afresh for the new target.
    stageChangeTime_.reset();
  }
  if (log) SERVER_LOGF("[hmr ]taget: %d", u);
  if (u == 0) {
    managerRequestedTemperature_.store(0);
    state_.store(TableStatusCoolingOff);
    return;
  }
  const std::int32_t measured = measuredTemperature_.load();
  // The measurement is 0 until a tick has read the bed; the request then counts as heating, and
  // loopTick checks again before it plans stage 1.
  if (measured <= 0 || u > measured) {
    state_.store(colder_state);
    return;
  }
  setCoolingTarget(measured);
  state_.store(TableStatusCoolingToTarget);
}

void heatManagerReactor::beginRequest() {
  // Otherwise tableTempTick would go on withholding every target but 0 after a drop.
  dropped_.store(false);
  // Only a loss of the bed's state after the request was made can have taken it from
  // the motion host: one made while the motion host is away is sent once it is back.
  seen_.store(false);
  lost_.store(false);
}

void heatManagerReactor::SetTarget(std::int32_t target) {
  beginRequest();
  set(target, TableStatusStage1, true);
}
// A colder bed starts in stage 2 and skips the hard drive; a hotter one cools just as with
// SetTarget.
void heatManagerReactor::SetTargetStage2(std::int32_t target) {
  beginRequest();
  set(target, TableStatusStage2, false);
}

// Both loops call this, so a loss noticed by either one reaches tableTempTick through lost_.
std::optional<hw_interaction::HeaterData> heatManagerReactor::bedState() {
  // The state module empties its cache while it has no motion host to follow: a bed
  // seen before and missing now is a motion host gone away.
  const auto missing = [this](const char* why) -> std::optional<hw_interaction::HeaterData> {
    log_.Line(why);
    if (seen_.load()) lost_.store(true);
    return std::nullopt;
  };
  auto cache = heaters_();
  if (!cache) return missing("[thm] heater state retrieve error");
  const auto bed = cache->Heaters.find(hw_interaction::kBedHeater);
  if (bed == cache->Heaters.end()) return missing("[thm] no table state");
  log_.Clear();
  seen_.store(true);
  return bed->second;
}

void heatManagerReactor::loopTick() {
  const auto bed = bedState();
  if (!bed) return;
  const std::vector<double>& heatup = printer_.BedInitialHeatupCoefficients;
  const std::vector<double>& targets = printer_.BedTargetCoefficients;
  const double c = bed->Temperature;
  const double a = calculateActualTemperature(c, heatup, targets);
  const std::int32_t e = Trunc(a);
  // Kept for set(), which compares the next request with it.
  measuredTemperature_.store(e);
  const std::int32_t u = userRequestedTarget_.load();

  switch (state_.load()) {
    case TableStatusIdle:
      managerRequestedTemperature_.store(0);
      visualTemperature_.store(e);
      return;
    case TableStatusStage1: {
      std::unique_lock lock(stage_mu_);
      // The first tick of the stage plans it; later ticks only measure against that plan.
      if (!stageChangeTime_) {
        if (heatup.empty()) {
          state_.store(TableStatusPlain);
          setManagerRequested(u);
          return;
        }
        // Reached when the request came before the bed was first read, or when the bed warmed up
        // since.
        if (a >= u) {
          lock.unlock();
          modframe::LogLine("[thm] table is not colder than target, cooling down to target");
          setCoolingTarget(a);
          state_.store(TableStatusCoolingToTarget);
          return;
        }
        setManagerRequested(kStageOneHeaterTarget);
        endTime_ = Trunc(calculateInitialHeatTime(u, heatup));
        const auto now = clock_.Now();
        // The time that the present reading stands for is taken off: with 448 s for the target and
        // 69 s for the reading, 379 s remain. A reading below 30 °C takes nothing off. If nothing
        // remains, the next tick moves on to stage 2.
        stageChangeTime_ = now + std::chrono::seconds(endTime_) - std::chrono::seconds(Trunc(calculateInitialHeatTime(c, heatup)));
        stageStartTime_ = now;
        const std::int32_t end = endTime_;
        lock.unlock();
        modframe::LogLine("[thm] enter stage 1");
        SERVER_LOGF("[thm] heatup time: %d", end);
        return;
      }
      const auto now = clock_.Now();
      const auto left = *stageChangeTime_ - now;
      if (left <= std::chrono::nanoseconds::zero()) {
        // The heater target stays at its stage 1 value until the next tick runs stage 2.
        state_.store(TableStatusStage2);
        stageChangeTime_.reset();
        stageStartTime_.reset();
        return;
      }
      // Only a clock that went back gets here; the shown temperature keeps its last value.
      if (stageStartTime_ && now < *stageStartTime_) {
        lock.unlock();
        modframe::LogLine("[thm] time since start is negative");
        return;
      }
      const double r = std::chrono::duration<double>(left).count();
      // Modelled time less time left is the position on the curve from cold: 448 s with 300 s left
      // is second 148. The result is shown only if it is valid and not above the estimate, so 55.8
      // against an estimate of 52.3 shows 52.
      const double d = calculateDisplayTemperature(endTime_ - r, heatup);
      visualTemperature_.store(d >= 0 && d <= a ? Trunc(d) : Trunc(a));
      return;
    }
    case TableStatusStage2: {
      // SetTargetStage2 enters this status without looking for a model, so the check is made here
      // too.
      if (heatup.empty()) {
        state_.store(TableStatusPlain);
        setManagerRequested(u);
        return;
      }
      // Capped at the request, so a surface that overshoots is not shown above it.
      visualTemperature_.store(Trunc(std::min<double>(a, u)));
      const double y = heaterTargetFor(u, targets);
      setManagerRequested(y);
      // The reading must be within 5 °C, ends excluded: a heater target of 67.43 is reached
      // between 62.43 and 72.43.
      if (c - 5 < y && y < c + 5) {
        modframe::LogLine("[thm] stage 2 done");
        state_.store(TableStatusDone);
      }
      return;
    }
    case TableStatusPlain:
      setManagerRequested(u);
      visualTemperature_.store(Trunc(c));
      if (c - 5 < u && u < c + 5) {
        modframe::LogLine("[thm] plain done");
        state_.store(TableStatusDone);
      }
      return;
    case TableStatusCoolingOff:
      managerRequestedTemperature_.store(0);
      // With 60 shown, an estimate of 64.2 changes nothing; at 59.9 the bed becomes idle and 59 is
      // shown.
      if (visualTemperature_.load() >= a) {
        modframe::LogLine("[thm] cooling off done");
        visualTemperature_.store(e);
        state_.store(TableStatusIdle);
      }
      return;
    // The heater target is left alone, so tableTempTick keeps holding it until a new request or a
    // drop.
    case TableStatusDone:
      visualTemperature_.store(e);
      return;
    case TableStatusCoolingToTarget: {
      setCoolingTarget(a);
      const double y = heaterTargetFor(u, targets);
      if (c - 5 < y && y < c + 5) {
        modframe::LogLine("[thm] cooling to target done");
        state_.store(TableStatusDone);
      }
      return;
    }
    default:
      return;
  }
}

void heatManagerReactor::tableTempTick() {
  const auto bed = bedState();
  if (!bed) return;
  const std::int32_t r = managerRequestedTemperature_.load();
  // The bed's state was lost and is read again: the motion host went away and came back.
  const bool came_back = lost_.exchange(false);
  if (bed->Target == r) {
    // A confirmed target lets a later 0 be told from a target the motion host has not taken yet,
    // which is simply sent again.
    held_.store(r);
    return;
  }
  // The motion host held the target and has none any more, or came back without it: it
  // restarted (every target at 0, after a heater fault or from the panic page) or the
  // bed was switched off elsewhere. A request made before that is not sent to the motion
  // host again; it takes a new one. Another target set elsewhere is put back as always.
  if (r != 0 && bed->Target == 0 && (held_.load() == r || came_back)) {
    SERVER_LOGF("[thm] the motion host no longer holds the bed at %d; the request is dropped", r);
    set(0, TableStatusStage1, false);
    dropped_.store(true);
    return;
  }
  // The state loop may still have been stepping the dropped request.
  if (r != 0 && dropped_.load()) return;
  // Repeated on each tick until the motion host reports this target.
  send_(r);
}

// ---- Module ----

TableHeatManager::TableHeatManager(Options options)
    : opts_(std::move(options)), zconn_(*opts_.clock, opts_.reply_timeout) {}

TableHeatManager::~TableHeatManager() {
  // The engine closes first because its handlers use the reactor; the reactor goes before the
  // connection its command loop sends through.
  if (engine_.engine) engine_.engine->Close();
  reactor_.reset();
}

void TableHeatManager::registerRoutes() {
  auto r = engine_.docs->Routes();
  r.GET("/", [this](webengine::Context& c) { c.JSON(200, reactor_->GetState()); },
        Docs::Doc("The bed's heat-up state (TableHeaterState)", {{200, "TableHeaterState"}}), {.non_blocking = true});
  // The body, a number, as a target held to the bed's range; nothing when it is none.
  const auto target = [this](webengine::Context& c) -> std::optional<std::int32_t> {
    auto body = common::JsonParse(c.Body());
    if (!body) {
      c.Error(body.error());
      return std::nullopt;
    }
    if (!body->is_number()) {
      // Worded as a body's member of the wrong type is ("field %q must be a number").
      c.Error(common::Error(webengine::kBindError, "request body must be a number"));
      return std::nullopt;
    }
    // Clamped while still a double, so a huge number becomes the maximum before the cast to an
    // integer.
    return ClampTarget(body->get<double>(), opts_.bed_max_temp);
  };
  r.POST("/set_target", [this, target](webengine::Context& c) {
    const auto u = target(c);
    // The helper has already answered with the error.
    if (!u) return;
    reactor_->SetTarget(*u);
    c.Status(200);
  }, Docs::Doc("Heats the bed surface to a temperature in stages (number)", {{200, "set"}, {500, "not a number"}}),
     {.non_blocking = true});
  r.POST("/set_target_immediately", [this, target](webengine::Context& c) {
    const auto u = target(c);
    if (!u) return;
    reactor_->SetTargetStage2(*u);
    // Computed from the request, since the stored heater target changes only on a later tick.
    c.JSON(200, reactor_->HeaterTarget(*u));
  }, Docs::Doc("Holds the bed at the heater target of a surface temperature at once (number -> heater target)",
               {{200, "the heater target"}, {500, "not a number"}}), {.non_blocking = true});
}

void TableHeatManager::Start(int port, env::Environment env) {
  if (!opts_.heaters) {
    auto hw = std::make_shared<hw_interaction::HwInteractionApiClient>();
    hw->Resolve();
    opts_.heaters = [hw] { return hw->GetHeatersState(); };
  }
  if (!zconn_.Start(env.ZeltoSettings.ZeltoSocketPath)) {
    SERVER_LOGF("[thm] unable to connect to %s; the bed target is sent once it answers", env.ZeltoSettings.ZeltoSocketPath);
  }
  // Must exist before the engine serves, as the handlers use it unchecked. The result of the
  // script is ignored because tableTempTick sends again while the reported target differs.
  reactor_ = std::make_unique<heatManagerReactor>(
      *opts_.clock, env.Printer, opts_.heaters,
      [this](std::int32_t r) { (void)zconn_.Script(common::Sprintf("M140 S%d", r), zeltoconn::ZeltoResponseMode::kErrorsOnly); },
      opts_.bed_max_temp);
  reactor_->Start();
  engine_ = webengine::NewModuleEngine(GetName());
  // Its routes are served and documented on "/docs", but it is not among the modules
  // whose API document the server exports.
  registerRoutes();
  // A failure to listen is only logged; the two loops keep running.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<TableHeatManager>(); }

}  // namespace varnod::modules::table_heat_manager

/*
 * Prepares the back-off that follows an endstop hit and hands it to the board, so the move is
 * already queued there when the endstop's trsync is armed. When the MCUs are identified, the
 * kinematics' steppers are grouped into engines per MCU. For a homing move, Prepare turns the
 * wanted retract into step moves for each endstop's engine and returns a session, or null when the
 * back-off can't be done this way. The session's Arm loads and arms the engines, and WaitDone then
 * collects their reports. A sequence number shared by arm, done report and state query ties a
 * report to the arm it answers.
 */
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::deferred_retract {

namespace {

// The arguments passed to Send follow the field order of these strings, so a changed field means
// changing the Send call too. The seq field is 16 bits wide (%hu), which is why the host counts it
// in a uint16_t.
constexpr const char* kConfigFormat = "config_deferred_retract oid=%c stepper_count=%c";
constexpr const char* kResetFormat = "deferred_retract_reset oid=%c";
constexpr const char* kLoadFormat = "deferred_retract_load oid=%c index=%c dir=%c";
constexpr const char* kMoveFormat = "deferred_retract_move oid=%c index=%c interval=%u count=%hu add=%hi";
constexpr const char* kArmFormat = "deferred_retract_arm oid=%c trsync_oid=%c delay_ticks=%u seq=%hu";
constexpr const char* kCancelFormat = "deferred_retract_cancel oid=%c";
constexpr const char* kQueryFormat = "deferred_retract_query oid=%c";
constexpr const char* kStateFormat = "deferred_retract_state oid=%c armed=%c busy=%c done=%c moved=%c seq=%hu";
constexpr const char* kDoneFormat = "deferred_retract_done oid=%c moved=%c seq=%hu";
// Longest back-off list the engine takes per stepper.
constexpr int kMaxMovesPerStepper = 96;
// How often a waiting host asks the engine's state, recovering a lost done report.
constexpr double kPollInterval = 0.25;

// A missing field counts as zero. An integer too large for 64 bits counts as non-zero, since
// overflow itself rules out zero.
bool NonZero(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return false;
  if (const bool* b = std::get_if<bool>(&it->second.v)) return *b;
  std::int64_t n = 0;
  bool overflow = false;
  if (msgproto::IntegerValue(it->second, &n, &overflow)) return n != 0;
  return overflow;
}

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// The endstop's trsync, board and steppers, when it has them.
struct EndstopParts {
  std::shared_ptr<chelper::CommandQueue> cq;
  int trsync_oid = 0;
  mcu::MCU* mcu = nullptr;
  std::vector<mcu::StepperPtr> steppers;
};

// Two unrelated endstop types can supply the parts, so each is tried by a cast. An empty result
// makes Prepare give up on the whole back-off.
std::optional<EndstopParts> PartsOf(const pins::PinObjectPtr& obj) {
  if (auto* es = dynamic_cast<mcu::MCUEndstop*>(obj.get())) {
    return EndstopParts{es->GetCommandQueue(), es->GetTrsyncOid(), es->GetMcu(), es->GetSteppers()};
  }
  if (auto* te = dynamic_cast<TrsyncEndstop*>(obj.get())) {
    return EndstopParts{te->TrsyncCommandQueue(), te->TrsyncOid(), te->EndstopMcu(), te->EndstopSteppers()};
  }
  return std::nullopt;
}

// Steppers are matched by object identity, not by name. An empty list passes, and Prepare then
// finds nothing to load for that endstop and moves on.
bool ContainsAllSteppers(const Engine& engine, const std::vector<mcu::StepperPtr>& steppers) {
  const std::vector<StepperPtr> own = engine.Steppers();
  for (const auto& s : steppers) {
    auto ms = std::dynamic_pointer_cast<stepper::MCUStepper>(s);
    if (!ms || std::find(own.begin(), own.end(), ms) == own.end()) return false;
  }
  return true;
}

// The axis range of the kinematics, when its status has one.
std::optional<std::pair<std::array<double, 3>, std::array<double, 3>>> AxisRange(kinematics::Kinematics& kin) {
  // Both limits must be lists of at least three numbers, otherwise there is no range and Prepare
  // skips its length check.
  const value::Map st = kin.GetStatus(0);
  auto read = [&](const char* key) -> std::optional<std::array<double, 3>> {
    const value::Value* found = st.Find(key);
    const value::Value v = found != nullptr ? found->Plain() : value::Value();
    if (!v.IsList() || v.AsList().size() < 3) return std::nullopt;
    std::array<double, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
      if (!v.AsList()[i].IsNumber()) return std::nullopt;
      out[i] = v.AsList()[i].AsNumber();
    }
    return out;
  };
  auto lo = read("axis_minimum"), hi = read("axis_maximum");
  if (!lo || !hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

}  // namespace

// ---- One engine ----------------------------------------------------------------------

std::shared_ptr<MCUDeferredRetract> MCUDeferredRetract::New(printer::Printer& printer, mcu::MCU& mcu,
                                                            std::vector<StepperPtr> steppers) {
  // The callbacks need a weak pointer to the finished object, so they are registered here rather
  // than in the constructor. Being weak, they don't keep the engine alive, and they do nothing
  // once it is gone.
  std::shared_ptr<MCUDeferredRetract> e(new MCUDeferredRetract());
  e->printer_ = &printer;
  e->mcu_ = &mcu;
  e->steppers_ = std::move(steppers);
  e->reactor_ = printer.GetReactor();
  std::weak_ptr<MCUDeferredRetract> weak = e;
  mcu.RegisterConfigCallback([weak]() -> common::Status {
    if (auto self = weak.lock()) return self->BuildConfig();
    return common::Ok();
  });
  printer.RegisterEventHandler("zelto:shutdown", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->HandleShutdown();
    return Done();
  });
  return e;
}

bool MCUDeferredRetract::Available() const {
  std::lock_guard lk(mu_);
  return has_oid_;
}

int MCUDeferredRetract::GetOid() const {
  std::lock_guard lk(mu_);
  return oid_;
}

std::string MCUDeferredRetract::Reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

// A board without the config command is not an error: the engine gets no oid, stays unavailable,
// and the reason is logged. A simulated MCU skips both that test and the config commands but still
// gets an oid.
common::Status MCUDeferredRetract::BuildConfig() {
  const bool simulated = mcu_->IsSimulated();
  if (!simulated && !mcu_->TryLookupCommand(kConfigFormat)) {
    logging::Infof("deferred_retract: %s", Reason());
    return common::Ok();
  }
  const int oid = mcu_->CreateOid();
  {
    std::lock_guard lk(mu_);
    oid_ = oid;
    has_oid_ = true;
  }
  if (!simulated) {
    // The engine must be configured before steppers are added to it. A stepper's index here is its
    // place in steppers_, and Prepare computes Entry::Index from the same order, so that list must
    // not be reordered afterwards.
    mcu_->AddConfigCmd(common::Sprintf("config_deferred_retract oid=%d stepper_count=%d", oid, steppers_.size()));
    for (std::size_t i = 0; i < steppers_.size(); ++i) {
      mcu_->AddConfigCmd(common::Sprintf("deferred_retract_add_stepper oid=%d index=%d stepper_oid=%d", oid, i,
                                         steppers_[i]->GetOid()));
    }
  }
  std::weak_ptr<MCUDeferredRetract> weak = weak_from_this();
  done_response_ = mcu_->RegisterSerialResponse(
      [weak](const msgproto::Params& p) {
        if (auto self = weak.lock()) self->HandleDone(p);
      },
      kDoneFormat, oid);
  // The state query is optional. Without it query_cmd_ stays empty, SyncQuery returns at once and
  // a wait relies on the done report alone.
  if (simulated || mcu_->CheckValidResponse(kStateFormat)) {
    auto q = mcu_->LookupQueryCommand(kQueryFormat, kStateFormat, oid);
    if (q) {
      std::lock_guard lk(mu_);
      query_cmd_ = *q;
    }
  }
  std::lock_guard lk(mu_);
  reason_.clear();
  return common::Ok();
}

// Looks the five commands up once per command queue and caches them under the queue's address. The
// lock is released during the lookup, and a failed lookup raises instead of returning a partial
// set.
MCUDeferredRetract::Cmds MCUDeferredRetract::GetCmds(const std::shared_ptr<chelper::CommandQueue>& cq) {
  {
    std::lock_guard lk(mu_);
    auto it = cmd_cache_.find(cq.get());
    if (it != cmd_cache_.end()) return it->second;
  }
  auto lookup = [&](const char* format) {
    auto c = mcu_->LookupCommand(format, cq);
    if (!c) common::Raise(c.error());
    return *c;
  };
  Cmds cmds{lookup(kResetFormat), lookup(kLoadFormat), lookup(kMoveFormat), lookup(kArmFormat), lookup(kCancelFormat)};
  std::lock_guard lk(mu_);
  cmd_cache_[cq.get()] = cmds;
  return cmds;
}

// Sends reset, then each stepper's direction and moves, then arm. Because the reset comes first, a
// second Start on the same engine replaces the first load instead of adding to it. The queue is
// remembered so that Cancel can use the same one.
void MCUDeferredRetract::Start(const std::shared_ptr<chelper::CommandQueue>& cq, int trsync_oid,
                               const std::vector<Entry>& entries) {
  const Cmds cmds = GetCmds(cq);
  int oid = 0;
  {
    std::lock_guard lk(mu_);
    last_cq_ = cq;
    has_last_cq_ = true;
    oid = oid_;
  }
  cmds.reset->Send({oid});
  for (const Entry& e : entries) {
    cmds.load->Send({oid, e.Index, e.DirPin});
    for (const auto& m : e.Moves) cmds.move->Send({oid, e.Index, m.Interval, m.Count, m.Add});
  }
  std::uint16_t seq = 0;
  {
    // The old result is cleared and the new number stored before arm is sent, so even an immediate
    // report finds its number in place. The counter wraps from 65535 to 0, which is harmless
    // because numbers are compared only for equality.
    std::lock_guard lk(mu_);
    done_flag_ = false;
    done_moved_ = false;
    seq_ = static_cast<std::uint16_t>(seq_ + 1);
    arm_seq_ = seq_;
    seq = seq_;
  }
  cmds.arm->Send({oid, trsync_oid, 0, seq});
}

void MCUDeferredRetract::Cancel() {
  std::shared_ptr<chelper::CommandQueue> cq;
  int oid = 0;
  {
    std::lock_guard lk(mu_);
    // Nothing has been started yet, so there is no queue to send on and nothing to cancel.
    if (!has_last_cq_) return;
    cq = last_cq_;
    oid = oid_;
  }
  GetCmds(cq).cancel->Send({oid});
}

// Accepts a report only if its number matches the latest arm, so a late report from an earlier
// back-off can't end the current wait. For example, with arm_seq_ at 8, a report with seq 7 is
// dropped.
void MCUDeferredRetract::HandleDone(const msgproto::Params& params) {
  reactor::CompletionPtr completion;
  {
    std::lock_guard lk(mu_);
    const auto seq = static_cast<std::uint16_t>(msgproto::ParamInt(params, "seq"));
    if (!arm_seq_ || *arm_seq_ != seq) return;
    done_flag_ = true;
    done_moved_ = NonZero(params, "moved");
    // The completion is taken out under the lock, so a report and a shutdown can't both complete
    // it, and it is completed after the lock is released.
    completion = std::move(done_completion_);
    done_completion_.reset();
  }
  if (completion) reactor_->AsyncComplete(completion, value::Value(true));
}

// Wakes a waiting host without setting done_flag_. WaitDone then sees the shutdown and returns no
// result, instead of sleeping out its poll interval.
void MCUDeferredRetract::HandleShutdown() {
  reactor::CompletionPtr completion;
  {
    std::lock_guard lk(mu_);
    completion = std::move(done_completion_);
    done_completion_.reset();
  }
  if (completion) reactor_->AsyncComplete(completion, value::Value(false));
}

// Copies what it needs and drops the lock before the query, because HandleDone takes the same lock
// and must be able to run while the answer is awaited. A failed query is just logged, as the
// caller's loop can ask again.
void MCUDeferredRetract::SyncQuery() {
  std::shared_ptr<serialhdl::CommandQueryWrapper> query;
  std::optional<std::uint16_t> arm_seq;
  int oid = 0;
  {
    std::lock_guard lk(mu_);
    query = query_cmd_;
    arm_seq = arm_seq_;
    oid = oid_;
  }
  if (!query || !arm_seq) return;
  auto st = query->Send({oid}, 0, 0, false);
  if (!st) {
    logging::Debugf("deferred_retract: state query failed");
    return;
  }
  const auto seq = static_cast<std::uint16_t>(msgproto::ParamInt(*st, "seq"));
  // The board may still hold the state of an earlier arm, so the answer counts only when the
  // number matches and the back-off is finished.
  if (seq != *arm_seq || !NonZero(*st, "done")) return;
  const bool moved = NonZero(*st, "moved");
  {
    std::lock_guard lk(mu_);
    done_flag_ = true;
    done_moved_ = moved;
  }
  logging::Infof("deferred_retract: recovered the done report from the mcu state (moved=%t seq=%d)", moved, seq);
}

// Gives true when the board reports that it moved, false when it finished without moving, and no
// value on a time-out or shutdown. Callers must keep the last two apart.
std::optional<bool> MCUDeferredRetract::WaitDone(double timeout) {
  auto done = [&]() -> std::optional<bool> {
    std::lock_guard lk(mu_);
    if (done_flag_) return done_moved_;
    return std::nullopt;
  };
  // A report that arrived before the wait began is returned at once, whatever the timeout.
  if (auto d = done()) return d;
  const double deadline = reactor_->Monotonic() + timeout;
  for (;;) {
    if (auto d = done()) return d;
    const double now = reactor_->Monotonic();
    if (now >= deadline) {
      // One last query at the deadline, so a done report lost near the end still counts. With a
      // timeout of 0 this is the only query made.
      SyncQuery();
      return done();
    }
    reactor::CompletionPtr completion = reactor_->NewCompletion();
    {
      std::lock_guard lk(mu_);
      done_completion_ = completion;
    }
    // A report that came between the test above and storing the completion set the
    // flag; the next wake, at most one poll interval away, sees it.
    completion->Wait(std::min(deadline, now + kPollInterval));
    {
      std::lock_guard lk(mu_);
      // HandleDone may already have taken the completion, so it is cleared only if it is still the
      // one stored by this pass.
      if (done_completion_ == completion) done_completion_.reset();
    }
    if (printer_->IsShutdown()) return std::nullopt;
    if (auto d = done()) return d;
    SyncQuery();
  }
}

// ---- A prepared back-off ------------------------------------------------------------

RetractSession::RetractSession(std::vector<ArmEntry> entries, std::array<double, 3> delta, double duration)
    : entries_(std::move(entries)), delta_(delta), duration_(duration) {}

// The entries are left in place, and each engine appears in them once thanks to AddArmEntry. That
// matters because Start resets the engine before loading it.
void RetractSession::Arm() {
  for (const auto& e : entries_) e.obj->Start(e.cq, e.trsync_oid, e.items);
}

void RetractSession::Cancel() {
  for (const auto& e : entries_) e.obj->Cancel();
}

// A second beyond the back-off itself, and never below 2 s: a slow back-off must be
// given the time it takes, or the homing move fails while the board still backs off.
double RetractSession::Timeout() const { return std::max(2.0, duration_ + 1.0); }

// Merges the steppers of several endstops that share an engine into one entry. An engine is armed
// on a single trsync through a single queue, so a differing pair is refused and Prepare drops the
// back-off.
bool AddArmEntry(std::vector<RetractSession::ArmEntry>& entries, RetractSession::ArmEntry entry) {
  for (auto& e : entries) {
    if (e.obj != entry.obj) continue;
    if (e.cq != entry.cq || e.trsync_oid != entry.trsync_oid) return false;
    e.items.insert(e.items.end(), std::make_move_iterator(entry.items.begin()),
                   std::make_move_iterator(entry.items.end()));
    return true;
  }
  entries.push_back(std::move(entry));
  return true;
}

// The timeout is one budget for all engines, not one for each: with 4 s given and 1.5 s spent on
// the first engine, the second gets 2.5 s. The result is true only if every engine moved, and one
// engine without a result leaves the whole wait without one.
std::optional<bool> RetractSession::WaitDone(double timeout) {
  if (entries_.empty()) return std::nullopt;
  reactor::Reactor* reactor = entries_.front().obj->GetPrinter()->GetReactor();
  const double start = reactor->Monotonic();
  bool result = true;
  for (const auto& e : entries_) {
    const double remaining = start + timeout - reactor->Monotonic();
    if (remaining <= 0) return std::nullopt;
    const std::optional<bool> done = e.obj->WaitDone(remaining);
    if (!done) return std::nullopt;
    if (!*done) result = false;
  }
  return result;
}

// ---- The "deferred_retract" object ----------------------------------------------------

common::Result<std::shared_ptr<DeferredRetract>> DeferredRetract::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<DeferredRetract> dr(new DeferredRetract());
  dr->printer_ = printer;
  std::weak_ptr<DeferredRetract> weak = dr;
  printer->RegisterEventHandler("zelto:mcu_identify", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) self->HandleMcuIdentify();
    return Done();
  });
  return dr;
}

// One usable engine is enough here. Prepare still checks the particular engine it picks for an
// endstop.
bool DeferredRetract::Available() const {
  for (const auto& [mcu, engines] : objects_) {
    for (const auto& e : engines) {
      if (e->Available()) return true;
    }
  }
  return false;
}

void DeferredRetract::AddEngine(mcu::MCU* mcu, EnginePtr engine) {
  // objects_ is keyed by MCU, so mcu_order_ separately keeps the order in which MCUs were first
  // added, without duplicates.
  if (std::find(mcu_order_.begin(), mcu_order_.end(), mcu) == mcu_order_.end()) mcu_order_.push_back(mcu);
  objects_[mcu].push_back(std::move(engine));
}

void DeferredRetract::HandleMcuIdentify() {
  // A repeated identify event must not create a second set of engines for the same steppers.
  if (initialized_) return;
  initialized_ = true;
  auto th = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  if (!th || !th->GetKinematics()) {
    logging::Errorf("deferred_retract: can not resolve the toolhead steppers");
    return;
  }
  // Z steppers back off on their own only where deferred probing can run: with a
  // load-cell probe, or a probe that offers the deferred probing context.
  auto probe = printer_->LookupObjectDefault("probe", nullptr);
  bool z_allowed = dynamic_cast<DeferredProbingCapable*>(probe.get()) != nullptr;
  for (const auto& obj : printer_->LookupObjects("load_cell_probe")) {
    if (obj.name == "load_cell_probe" || obj.name.starts_with("load_cell_probe ")) z_allowed = true;
  }
  struct Groups {
    std::vector<StepperPtr> xy, z;
  };
  std::map<mcu::MCU*, Groups> groups;
  std::vector<mcu::MCU*> order;
  for (const auto& s : th->GetKinematics()->GetSteppers()) {
    mcu::MCU* m = s->GetMcu();
    if (groups.find(m) == groups.end()) order.push_back(m);
    Groups& g = groups[m];
    // The "or" puts a stepper that drives both X and Y into the group once. A stepper that is
    // active on Z as well joins both groups when Z is allowed, and so can belong to two engines.
    if (s->IsActiveAxis('x') || s->IsActiveAxis('y')) g.xy.push_back(s);
    if (z_allowed && s->IsActiveAxis('z')) g.z.push_back(s);
  }
  for (mcu::MCU* m : order) {
    // The xy engine is added before the z one, and Prepare takes the first engine that holds all
    // of an endstop's steppers. A group over the size limit gets no engine, while the MCU's other
    // group is still served.
    for (const auto& [kind, list] : {std::pair{"xy", &groups[m].xy}, std::pair{"z", &groups[m].z}}) {
      if (list->empty()) continue;
      if (static_cast<int>(list->size()) > kMaxEngineSteppers) {
        logging::Infof("deferred_retract: mcu has %d %s steppers, the engine supports at most %d", list->size(),
                       std::string(kind), kMaxEngineSteppers);
        continue;
      }
      AddEngine(m, MCUDeferredRetract::New(*printer_, *m, *list));
    }
  }
}

// All or nothing: if one endstop can't be served, null is returned for the whole move rather than
// a session that backs off only some of the steppers. Nothing is sent to the board here; that
// waits for Arm.
std::shared_ptr<RetractSession> DeferredRetract::Prepare(const std::vector<stepper::Endstop>& endstops,
                                                         const std::vector<double>& start,
                                                         const std::vector<double>& target, double retract,
                                                         double retract_speed) {
  if (retract <= 0) return nullptr;
  auto th = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  if (!th) return nullptr;
  const auto [max_v, max_a] = th->GetMaxVelocity();
  // Without a requested speed the back-off runs at up to 100, and the toolhead's limit caps either
  // choice. With a limit of 300, a request of 0 gives 100 and a request of 500 gives 300.
  const double wanted = retract_speed > 0 ? retract_speed : std::min(max_v, 100.0);
  const double speed = std::min(wanted, max_v);
  std::array<double, 3> delta{0, 0, 0};
  auto given = [](const std::vector<double>& v, std::size_t i) -> std::optional<double> {
    // NaN or a missing element means that the axis has no coordinate. Such an axis is left out
    // when it is the target, and counts as 0 when it is the start.
    if (i >= v.size() || std::isnan(v[i])) return std::nullopt;
    return v[i];
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto t = given(target, i);
    if (!t) continue;
    const double s = given(start, i).value_or(0.0);
    // The back-off runs against the homing direction. Homing X from 200 to 0 with a retract of 5
    // gives +5, and homing towards a higher position gives -5. An axis whose target equals its
    // start stays at 0.
    if (std::fabs(*t - s) > 1e-9) delta[i] = *t > s ? -retract : retract;
  }
  if (delta == std::array<double, 3>{0, 0, 0}) return nullptr;
  double duration = 0;
  for (double d : delta) {
    if (d != 0) duration = std::max(duration, deferred_probe::MoveDuration(std::fabs(d), speed, max_a));
  }
  auto kin = th->GetKinematics();
  if (auto range = AxisRange(*kin)) {
    for (std::size_t i = 0; i < 3; ++i) {
      // Compares the distance with the length of the axis: on a range of -5 to 250, a back-off of
      // more than 255 is refused.
      if (std::fabs(delta[i]) > range->second[i] - range->first[i]) {
        logging::Infof("deferred_retract: backoff of %.3f is longer than the %s axis range", delta[i],
                       std::string(1, "xyz"[i]));
        return nullptr;
      }
    }
  }
  std::vector<RetractSession::ArmEntry> entries;
  std::vector<const mcu::Stepper*> handled;
  for (const auto& es : endstops) {
    const auto parts = PartsOf(es.endstop);
    if (!parts) return nullptr;
    auto it = objects_.find(parts->mcu);
    if (it == objects_.end()) return nullptr;
    EnginePtr engine;
    for (const auto& e : it->second) {
      if (ContainsAllSteppers(*e, parts->steppers)) {
        engine = e;
        break;
      }
    }
    if (!engine || !engine->Available()) return nullptr;
    const std::vector<StepperPtr> engine_steppers = engine->Steppers();
    std::vector<Entry> items;
    for (const auto& s : parts->steppers) {
      auto ms = std::dynamic_pointer_cast<stepper::MCUStepper>(s);
      if (!ms) return nullptr;
      // A stepper listed by two endstops is loaded once, for the first of them; loading it again
      // would give it the back-off twice.
      if (std::find(handled.begin(), handled.end(), s.get()) != handled.end()) continue;
      handled.push_back(s.get());
      auto pos = std::find(engine_steppers.begin(), engine_steppers.end(), ms);
      if (pos == engine_steppers.end()) return nullptr;
      // The moves are generated from the origin to delta, as a relative motion, because the
      // position at which the endstop will trigger isn't known yet.
      auto moves = deferred_probe::GenerateDeferredMoves(*ms, {0, 0, 0}, delta, speed, max_a);
      if (!moves) {
        logging::Infof("deferred_retract: can not generate the backoff for %s: %s", ms->GetName(),
                       moves.error().Message());
        return nullptr;
      }
      // A stepper that this delta doesn't turn has no direction or no moves. It is skipped without
      // failing the back-off.
      if (!moves->DirPin || moves->Moves.empty()) continue;
      if (static_cast<int>(moves->Moves.size()) > kMaxMovesPerStepper) {
        logging::Infof("deferred_retract: backoff for %s needs %d moves (max %d)", ms->GetName(), moves->Moves.size(),
                       kMaxMovesPerStepper);
        return nullptr;
      }
      items.push_back(Entry{static_cast<int>(pos - engine_steppers.begin()), *moves->DirPin, moves->Moves});
    }
    if (items.empty()) continue;
    if (!AddArmEntry(entries, RetractSession::ArmEntry{engine, parts->cq, parts->trsync_oid, std::move(items)})) {
      return nullptr;
    }
  }
  // No stepper would move, so there would be no engine to arm or wait for.
  if (entries.empty()) return nullptr;
  return std::make_shared<RetractSession>(std::move(entries), delta, duration);
}

// Without a deferred_retract object in the configuration this returns null, the same answer
// Prepare gives when it can't serve the move, so the caller has one case to handle.
homing::DeferredRetractSessionPtr PrepareHook(configfile::Printer& printer,
                                              const std::vector<stepper::Endstop>& endstops,
                                              const std::vector<double>& start, const std::vector<double>& target,
                                              double retract, double retract_speed) {
  auto dr = std::dynamic_pointer_cast<DeferredRetract>(printer.LookupObjectDefault("deferred_retract", nullptr));
  if (!dr) return nullptr;
  return dr->Prepare(endstops, start, target, retract, retract_speed);
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto dr = TRY(DeferredRetract::New(config));
  return configfile::ObjectPtr(dr);
}

void Register() { printer::RegisterModule("deferred_retract", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::deferred_retract

#include "motionhost/internal/extras/deferred_probe/session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "common/format.h"
#include "motionhost/internal/extras/deferred_probe/mcu_probe.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::deferred_probe {

namespace {

// Every descend is planned this far below where contact is expected.
constexpr double kDescendOvershoot = 3;
// Added to the travel time of a descend for its expiry window.
constexpr double kExpireMargin = 0.3;
// Transitions kept around the one last built.
constexpr int kLookahead = 3;
// Descend-only retries of a tap that triggered before it moved.
constexpr int kPreTriggerRetries = 3;
constexpr double kMinHop = 1;
constexpr double kLiftSettle = 0.15;
constexpr double kResyncMargin = 0.3;
constexpr double kMinTimeout = 3, kMaxTimeout = 30;
constexpr double kDefaultRetract = 3;

// The rail a stepper drives: its name without trailing digits ("stepper_z1" drives
// "stepper_z"); a name of digits only stays whole.
std::string RailName(const std::string& name) {
  std::size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  return end == 0 ? name : name.substr(0, end);
}

// Axis limits as a coordinate, a list of at least three numbers or a record with x and y.
std::optional<std::pair<double, double>> LimitXY(const value::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->IsList()) {
    const auto& l = v->AsList();
    if (l.size() < 3 || !l[0].IsNumber() || !l[1].IsNumber()) return std::nullopt;
    return std::pair{l[0].AsNumber(), l[1].AsNumber()};
  }
  if (auto c = v->AsObject<gcode::Coord>()) return std::pair{c->x, c->y};
  if (v->IsMap()) {
    const value::Value* x = v->Find("x");
    const value::Value* y = v->Find("y");
    if (x == nullptr || y == nullptr || !x->IsNumber() || !y->IsNumber()) return std::nullopt;
    return std::pair{x->AsNumber(), y->AsNumber()};
  }
  return std::nullopt;
}

}  // namespace

common::Result<DeferredTapSessionPtr> NewDeferredTapSession(printer::Printer& printer, ContextPtr ctx,
                                                            gcode::GCodeCommand& gcmd, double horizontal_move_z,
                                                            double travel_speed, double retract_dist) {
  return DeferredTapSession::New(printer, std::move(ctx), gcmd, horizontal_move_z, travel_speed, retract_dist);
}

common::Result<DeferredTapSessionPtr> DeferredTapSession::New(printer::Printer& printer, ContextPtr ctx,
                                                              gcode::GCodeCommand& gcmd, double horizontal_move_z,
                                                              double travel_speed, double retract_dist) {
  auto obj = TRY(printer.LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  DeferredTapSessionPtr s(new DeferredTapSession());
  s->printer_ = &printer;
  s->ctx_ = std::move(ctx);
  s->gcmd_ = &gcmd;
  s->toolhead_ = std::move(th);
  s->reactor_ = printer.GetReactor();
  s->mcu_ = s->ctx_->Mcu();
  s->hmz_ = horizontal_move_z;
  s->travel_speed_ = travel_speed;
  s->retract_dist_ = retract_dist;
  return s;
}

// ---- Run -------------------------------------------------------------------------------

common::Result<PointResults> DeferredTapSession::Run(const Path& path) {
  RETURN_IF_ERROR(Prepare(path));
  RETURN_IF_ERROR(PositionStart());
  if (auto st = ctx_->StartSession(*gcmd_); !st) {
    CancelObj();
    if (st.error().Is(kAbort)) return common::Fail(st.error());
    return common::Fail(common::Error(kAbort, st.error().Message()));
  }
  auto results = RunSession();
  if (!results) {
    if (auto end = ctx_->EndSession(); !end) {
      logging::Exceptionf("deferred_probe: failed to end the probe session");
    }
    return results;
  }
  RETURN_IF_ERROR(ctx_->EndSession());
  RETURN_IF_ERROR(CheckPointSpread(*results));
  return results;
}

common::Status DeferredTapSession::CheckPointSpread(const PointResults& results) const {
  if (taps_per_point_ < 2) return common::Ok();
  // The board compares the taps in whole Z steps, with the tolerance rounded to the
  // nearest step: a spread it took as agreed must pass here too, or a tolerance just
  // under one step fails every point whose taps are one step apart without a repeat.
  const double allowed = std::max(repeat_tolerance_, RepeatSteps() * LargestZStep());
  for (const auto& point : results) {
    const std::size_t n = std::min(point.size(), static_cast<std::size_t>(taps_per_point_));
    const auto last = point.end() - static_cast<std::ptrdiff_t>(n);
    const auto [lo, hi] =
        std::minmax_element(last, point.end(), [](const auto& a, const auto& b) { return a.BedZ < b.BedZ; });
    // Taps lie on whole steps; the margin keeps a spread of exactly the tolerance in.
    if (lo != point.end() && hi->BedZ - lo->BedZ > allowed + 1e-9) {
      return common::Fail(errors::NewCommandError("Probe samples exceed samples_tolerance"));
    }
  }
  return common::Ok();
}

common::Status DeferredTapSession::Prepare(const Path& path) {
  if (path.empty()) return common::Fail(NewError("no probe points for deferred probing"));
  obj_ = ctx_->McuProbe();
  if (!obj_ || !obj_->Available()) {
    std::string reason = obj_ ? obj_->Reason() : "";
    if (reason.empty()) reason = "no probe object";
    obj_.reset();
    return common::Fail(NewAbort("the MCU deferred probe object is not available: %s", reason));
  }
  if (mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: deferred probe context has no mcu"));
  const probe::ProbeParams params = TRY(ctx_->GetProbeParams(*gcmd_));
  offsets_ = ctx_->GetOffsets(gcmd_);
  probe_speed_ = params.ProbeSpeed;
  lift_speed_ = params.LiftSpeed;
  sample_retract_ = params.SampleRetractDist;
  accel_ = toolhead_->GetMaxVelocity().second;
  retract_ = retract_dist_ == 0 ? std::max(sample_retract_, kDefaultRetract) : retract_dist_;
  taps_per_point_ = std::max(params.Samples, 1);
  repeat_tolerance_ = params.SamplesTolerance;
  repeat_max_ = std::min(params.SamplesToleranceRetries, kMaxPointRepeats);
  tare_samples_ = TRY(ctx_->GetTareSamples(*gcmd_));
  if (auto* provider = dynamic_cast<TarePolicyProvider*>(ctx_.get())) {
    const TarePolicy policy = provider->GetTarePolicy();
    tare_settle_ = policy.Settle;
    tare_spread_limit_ = policy.SpreadLimit;
    tare_retries_ = policy.Retries;
  }
  if (tare_samples_ < 1) {
    return common::Fail(NewAbort(
        "the load cell tare time is zero (tare_time), deferred probing needs an MCU tare before every descend"));
  }
  sps_ = ctx_->GetSamplesPerSecond();
  z_steppers_ = obj_->ZSteppers();
  travel_steppers_ = ctx_->TravelSteppers();
  for (const Stepper& t : travel_steppers_) {
    if (std::find(z_steppers_.begin(), z_steppers_.end(), t) != z_steppers_.end()) {
      return common::Fail(NewAbort("the deferred probe travel steppers overlap the Z steppers"));
    }
  }
  taps_.clear();
  for (const auto& [px, py] : path) {
    for (int n = 0; n < taps_per_point_; ++n) taps_.push_back({px - offsets_[0], py - offsets_[1]});
  }
  count_ = static_cast<int>(taps_.size());
  point_count_ = (count_ + taps_per_point_ - 1) / taps_per_point_;
  cur_tap_ = taps_.front();
  has_cur_tap_ = true;
  RETURN_IF_ERROR(CheckTapsInRange());
  RETURN_IF_ERROR(CheckFirstExpire());
  moves_cache_.clear();
  transitions_.clear();
  retry_cache_.clear();
  descend_extra_.clear();
  if (auto st = PrepareStartMoves(); !st) {
    logging::Warningf("deferred_probe: can not prepare the probe moves: %s", st.error().Message());
    return common::Fail(common::Error(kAbort, st.error().Message()));
  }
  return common::Ok();
}

common::Status DeferredTapSession::CheckTapsInRange() const {
  const value::Map status = toolhead_->GetKinematics()->GetStatus(0);
  const auto lo = LimitXY(status.Find("axis_minimum"));
  const auto hi = LimitXY(status.Find("axis_maximum"));
  if (!lo || !hi) return common::Ok();
  for (const Tap& t : taps_) {
    if (t.x < lo->first || t.x > hi->first || t.y < lo->second || t.y > hi->second) {
      return common::Fail(
          NewRangeError("the probe point (%.2f, %.2f) is outside the axis limits (X %.2f..%.2f, Y %.2f..%.2f)", t.x,
                        t.y, lo->first, hi->first, lo->second, hi->second));
    }
  }
  return common::Ok();
}

common::Status DeferredTapSession::CheckFirstExpire() const {
  const double length = DescendLen(0);
  const std::uint64_t ticks = ExpireTicks(length);
  if (ticks <= MaxTimerTicks) return common::Ok();
  const double freq = mcu_->McuFreq();
  return common::Fail(NewAbort(
      "the first descend of %.1f mm at %.2f mm/s needs a %.2f s expire window, the mcu timer supports at most %.2f s",
      length, probe_speed_, static_cast<double>(ticks) / freq, static_cast<double>(MaxTimerTicks) / freq));
}

// The first descend is planned from the travel height, so the head must stand there:
// raised before the travel when it is lower, lowered over the first tap when it is
// higher (from higher up the descend would end above the bed and expire every time).
common::Status DeferredTapSession::PositionStart() {
  if (CurrentZ() < hmz_) RETURN_IF_ERROR(ManualMoveZ(hmz_, lift_speed_));
  RETURN_IF_ERROR(ManualMoveXY(taps_.front(), travel_speed_));
  if (CurrentZ() > hmz_) RETURN_IF_ERROR(ManualMoveZ(hmz_, lift_speed_));
  toolhead_->WaitMoves();
  toolhead_->FlushStepGeneration();
  for (const Stepper& st : AllSteppers()) RETURN_IF_ERROR(st->QueryMcuPosition());
  return common::Ok();
}

common::Result<PointResults> DeferredTapSession::RunSession() {
  common::Result<PointResults> results = common::Fail(NewError("no probe points for deferred probing"));
  try {
    results = RunLoop();
  } catch (...) {
    Cleanup();
    throw;
  }
  Cleanup();
  return results;
}

common::Status DeferredTapSession::EnsureNext() {
  if (!next_loaded_ && load_index_ <= count_) return SendTransition(load_index_, std::nullopt);
  return common::Ok();
}

common::Result<std::optional<Event>> DeferredTapSession::WaitFor(double timeout) {
  auto ev = TRY(obj_->WaitEvent(timeout, [this] { return cancel_requested_; }, 0));
  if (cancel_requested_) return common::Fail(NewCancelled("calibration cancelled"));
  return ev;
}

common::Result<PointResults> DeferredTapSession::RunLoop() {
  obj_->SetTare(tare_samples_, tare_settle_, tare_spread_limit_, tare_retries_);
  obj_->SetRepeat(taps_per_point_, RepeatSteps(), repeat_max_);
  next_loaded_ = false;
  load_index_ = 1;
  RETURN_IF_ERROR(SendTransition(0, std::nullopt));
  obj_->Start();
  next_loaded_ = false;
  RETURN_IF_ERROR(EnsureNext());
  PointResults results(static_cast<std::size_t>(point_count_));
  for (int i = 0; i < count_;) {
    cur_tap_ = taps_[static_cast<std::size_t>(i)];
    has_cur_tap_ = true;
    std::optional<Event> ev = TRY(WaitFor(Timeout(i)));
    while (true) {
      while (ev && ev->Kind == "pre_trigger") ev = TRY(Recover(i));
      if (!ev || ev->Kind != "done") break;
      ev = TRY(WaitFor(Timeout(i)));
    }
    RETURN_IF_ERROR(CheckTapEvent(i, ev));
    RETURN_IF_ERROR(CheckTare(i, ev->Tare.get()));
    const double z = TRY(SampleZ(ev->Positions));
    const Tap& tap = taps_[static_cast<std::size_t>(i)];
    auto& point = results[static_cast<std::size_t>(i / taps_per_point_)];
    point.push_back(manual_probe::CreateProbeResult({tap.x, tap.y, z}, offsets_[0], offsets_[1], offsets_[2]));
    LogTap(i, *ev, z, static_cast<int>(point.size()));
    // A repeated tap runs again with the moves the board already holds.
    if (ev->Repeat != 0) continue;
    next_loaded_ = false;
    if (i + 2 <= count_) {
      load_index_ = i + 2;
      RETURN_IF_ERROR(EnsureNext());
    }
    ++i;
  }
  RETURN_IF_ERROR(WaitDone());
  RETURN_IF_ERROR(Resync(taps_.back()));
  return results;
}

common::Status DeferredTapSession::CheckTapEvent(int i, const std::optional<Event>& ev) const {
  if (!ev) return common::Fail(NewError("timed out waiting for contact %d/%d", i + 1, count_));
  if (ev->Kind == "error") return common::Fail(NewError("deferred probe error: %s", DescribeReason(ev->Reason)));
  if (ev->Kind != "contact") {
    return common::Fail(NewError("unexpected %s event while waiting for contact %d/%d", ev->Kind, i + 1, count_));
  }
  if (ev->Reason == DPReasonExpire) {
    std::vector<TareReport> last;
    if (auto all = obj_->GetTareReports(); !all.empty()) last.push_back(all.back());
    logging::Errorf("deferred_probe: tap %d/%d descend expire after %.2fmm, last tare=%s", i + 1, count_, DescendLen(i),
                    FormatTareReports(last));
  }
  if (ev->Reason == ReasonEndstopHit) return common::Ok();
  return common::Fail(NewError("contact %d/%d reported %s", i + 1, count_, DescribeReason(ev->Reason)));
}

common::Status DeferredTapSession::CheckTare(int i, const TareReport* report) const {
  if (report == nullptr || tare_spread_limit_ <= 0 || report->Spread <= tare_spread_limit_) return common::Ok();
  return common::Fail(
      NewError("tap %d/%d: the load cell is too noisy to tare, spread %d counts over the limit of %d after %d tries",
               i + 1, count_, report->Spread, tare_spread_limit_, report->Tries));
}

void DeferredTapSession::LogTap(int i, const Event& ev, double z, int point_taps) const {
  const Tap& tap = taps_[static_cast<std::size_t>(i)];
  const std::string head =
      common::Sprintf("deferred_probe: tap %d/%d (point %d/%d tap %d%s) at (%.3f, %.3f) z=%.5f", i + 1, count_,
                      i / taps_per_point_ + 1, point_count_, point_taps, ev.Repeat != 0 ? ", repeated" : "",
                      tap.x + offsets_[0], tap.y + offsets_[1], z);
  if (!ev.Tare || !ev.Tare->Counts) {
    logging::Infof("%s", head);
    return;
  }
  logging::Infof("%s tare=%d spread=%d retries=%d", head, *ev.Tare->Counts, ev.Tare->Spread, ev.Tare->Tries);
}

double DeferredTapSession::LargestZStep() const {
  double step = 0;
  for (const Stepper& st : z_steppers_) step = std::max(step, st->GetStepDist());
  return step;
}

int DeferredTapSession::RepeatSteps() const {
  const double step = LargestZStep();
  if (z_steppers_.empty() || repeat_tolerance_ <= 0 || step <= 0) return 0;
  return static_cast<int>(std::round(repeat_tolerance_ / step));
}

// ---- Wait times ------------------------------------------------------------------------

double DeferredTapSession::ClampTimeout(double t) { return std::min(kMaxTimeout, std::max(kMinTimeout, t)); }

double DeferredTapSession::TareTime() const {
  const double per_tare = sps_ > 0 ? tare_samples_ * (1.0 + tare_retries_) / sps_ : 0;
  return per_tare + (1 + 0.5 * tare_retries_) * tare_settle_;
}

double DeferredTapSession::Timeout(int i) const {
  double travel = 0;
  if (i > 0) {
    const Tap& a = taps_[static_cast<std::size_t>(i - 1)];
    const Tap& b = taps_[static_cast<std::size_t>(i)];
    travel = MoveDuration(RetractFor(i - 1, i), lift_speed_, accel_) +
             MoveDuration(std::hypot(b.x - a.x, b.y - a.y), travel_speed_, accel_);
  }
  return ClampTimeout(travel + TareTime() + DescendLen(i) / probe_speed_ + 2);
}

double DeferredTapSession::RetryTimeout(int i, int attempt) const {
  const double hop = std::max(retract_, kMinHop);
  return ClampTimeout((DescendLen(i) + hop * (attempt + 1)) / probe_speed_ + TareTime() + 2);
}

double DeferredTapSession::DoneTimeout() const {
  return ClampTimeout(MoveDuration(retract_, lift_speed_, accel_) + 2);
}

std::string DeferredTapSession::DescribeReason(int code) const {
  if (auto* namer = dynamic_cast<ReasonNamer*>(ctx_.get())) {
    if (auto name = namer->NameReason(code)) return *name;
  }
  return ReasonName(code);
}

std::string DeferredTapSession::ReasonName(int code) {
  switch (code) {
    case ReasonHostRequest: return "a host request";
    case ReasonPastEndTime: return "a past end time";
    case ReasonCommsTimeout: return "a communication timeout";
    case DPReasonExpire: return "a descend expire (no contact)";
    case DPReasonNextMissing: return "a missing next transition";
    case DPReasonIncomplete: return "an incomplete next transition";
    default: return common::Sprintf("reason %d", code);
  }
}

// ---- Transitions -----------------------------------------------------------------------

double DeferredTapSession::RetractFor(int a, int b) const {
  return taps_[static_cast<std::size_t>(a)] == taps_[static_cast<std::size_t>(b)] ? sample_retract_ : retract_;
}

double DeferredTapSession::DescendLen(int k) const {
  const double from = k == 0 ? hmz_ : RetractFor(k - 1, k);
  const auto extra = descend_extra_.find(k);
  return from + kDescendOvershoot + (extra == descend_extra_.end() ? 0 : extra->second);
}

std::uint64_t DeferredTapSession::ExpireTicks(double length) const {
  return static_cast<std::uint64_t>((kExpireMargin + length / probe_speed_) * mcu_->McuFreq());
}

common::Result<DeferredTapSession::Transition> DeferredTapSession::BuildTransition(int k, bool final,
                                                                                    std::optional<double> descend_len) {
  Transition t;
  t.final = final;
  if (!descend_len && k > 0) {
    const double r = final ? retract_ : RetractFor(k - 1, k);
    t.z_travel = TRY(RetractMoves(r));
    if (!final) {
      t.repeatable = taps_[static_cast<std::size_t>(k - 1)] == taps_[static_cast<std::size_t>(k)];
      t.extras = TRY(TravelMoves(taps_[static_cast<std::size_t>(k - 1)], taps_[static_cast<std::size_t>(k)], r));
    }
  }
  if (!final) {
    const double length = descend_len ? *descend_len : DescendLen(k);
    t.z_descend = TRY(DescendMoves(length));
    t.expire = ExpireTicks(length);
  }
  return t;
}

common::Result<const DeferredTapSession::Transition*> DeferredTapSession::GetTransition(int k) {
  if (auto it = transitions_.find(k); it != transitions_.end()) return &it->second;
  Transition t = TRY(BuildTransition(k, k == count_, std::nullopt));
  transitions_[k] = std::move(t);
  std::erase_if(transitions_, [k](const auto& e) { return e.first < k - 1 || e.first > k + kLookahead; });
  return &transitions_.at(k);
}

common::Status DeferredTapSession::PrepareRetry(int k) {
  const double hop = std::max(retract_, kMinHop);
  for (int attempt = 0; attempt < kPreTriggerRetries; ++attempt) {
    if (retry_cache_.contains({k, attempt})) continue;
    Transition t = TRY(BuildTransition(0, false, DescendLen(k) + hop * (attempt + 1)));
    retry_cache_[{k, attempt}] = std::move(t);
  }
  std::erase_if(retry_cache_, [k](const auto& e) { return e.first.first < k - 1; });
  return common::Ok();
}

common::Status DeferredTapSession::PrepareStartMoves() {
  RETURN_IF_ERROR(GetTransition(0));
  RETURN_IF_ERROR(GetTransition(1));
  RETURN_IF_ERROR(PrepareRetry(0));
  if (count_ > 1) RETURN_IF_ERROR(PrepareRetry(1));
  return CheckLongestTravel();
}

// A hop that needs more segments than the board takes fails here, before any move,
// rather than in the middle of the run.
common::Status DeferredTapSession::CheckLongestTravel() {
  struct Hop {
    double dist;
    Tap src, dst;
  };
  std::vector<Hop> hops;
  for (std::size_t i = 1; i < taps_.size(); ++i) {
    const Tap& a = taps_[i - 1];
    const Tap& b = taps_[i];
    if (a == b) continue;
    hops.push_back({std::abs(b.x - a.x) + std::abs(b.y - a.y), a, b});
  }
  if (hops.empty()) return common::Ok();
  std::stable_sort(hops.begin(), hops.end(), [](const Hop& a, const Hop& b) { return a.dist > b.dist; });
  RETURN_IF_ERROR(TravelMoves(hops.front().src, hops.front().dst, retract_));
  return common::Ok();
}

common::Result<DeferredTapSession::GeneratedMoves> DeferredTapSession::GenMoves(const Stepper& st,
                                                                               const std::array<double, 3>& start,
                                                                               const std::array<double, 3>& end,
                                                                               double speed) {
  MovesKey key{st->GetName(), start, end, speed, accel_};
  if (auto it = moves_cache_.find(key); it != moves_cache_.end()) return it->second;
  DeferredMoves dm = TRY(GenerateDeferredMoves(*st, start, end, speed, accel_));
  GeneratedMoves g{dm.DirPin, std::make_shared<const std::vector<Move>>(std::move(dm.Moves))};
  moves_cache_.emplace(std::move(key), g);
  return g;
}

common::Result<std::vector<DeferredTapSession::ZEntry>> DeferredTapSession::ZMoves(double dz, double speed,
                                                                                  const char* failure) {
  std::vector<ZEntry> out;
  for (std::size_t i = 0; i < z_steppers_.size(); ++i) {
    const GeneratedMoves g = TRY(GenMoves(z_steppers_[i], {0, 0, 0}, {0, 0, dz}, speed));
    if (g.moves->empty() || !g.dir_pin) {
      return common::Fail(NewError(failure, z_steppers_[i]->GetName()));
    }
    out.push_back({static_cast<int>(i), *g.dir_pin, *g.moves});
  }
  return out;
}

common::Result<std::vector<DeferredTapSession::ZEntry>> DeferredTapSession::RetractMoves(double r) {
  return ZMoves(r, lift_speed_, "failed to generate the deferred retract for %s");
}

common::Result<std::vector<DeferredTapSession::ZEntry>> DeferredTapSession::DescendMoves(double length) {
  return ZMoves(-length, probe_speed_, "failed to generate the deferred descend for %s");
}

// The travel starts once the Z retract is over: its duration goes before the first
// segment in time order, so the head never drags over the bed while still lifting.
common::Result<std::vector<DeferredTapSession::ExtraEntry>> DeferredTapSession::TravelMoves(const Tap& from,
                                                                                           const Tap& to, double r) {
  const auto ticks = static_cast<std::uint64_t>(MoveDuration(r, lift_speed_, accel_) * mcu_->McuFreq());
  const auto delay = static_cast<std::int32_t>(static_cast<std::uint32_t>(ticks));
  std::vector<ExtraEntry> out;
  for (const Stepper& st : travel_steppers_) {
    const GeneratedMoves g = TRY(GenMoves(st, {from.x, from.y, 0}, {to.x, to.y, 0}, travel_speed_));
    if (g.moves->empty() || !g.dir_pin) continue;
    std::vector<Move> moves = *g.moves;
    moves.front().Interval = static_cast<std::uint32_t>(static_cast<std::int64_t>(moves.front().Interval) + delay);
    out.push_back({static_cast<int>(out.size()), st, *g.dir_pin, std::move(moves)});
  }
  return out;
}

common::Status DeferredTapSession::SendTransition(int k, std::optional<int> attempt) {
  const Transition* t = nullptr;
  if (attempt) {
    auto it = retry_cache_.find({k, *attempt});
    if (it == retry_cache_.end()) {
      RETURN_IF_ERROR(PrepareRetry(k));
      it = retry_cache_.find({k, *attempt});
    }
    if (it != retry_cache_.end()) t = &it->second;
  } else {
    t = TRY(GetTransition(k));
  }
  if (t == nullptr) return common::Fail(NewError("missing deferred transition %d", k));
  next_loaded_ = false;
  obj_->NextBegin(t->final, t->repeatable);
  for (const ZEntry& z : t->z_travel) RETURN_IF_ERROR(obj_->NextZTravel(z.index, z.dir_pin, z.moves));
  for (const ZEntry& z : t->z_descend) RETURN_IF_ERROR(obj_->NextZDescend(z.index, z.dir_pin, z.moves));
  for (const ExtraEntry& e : t->extras) RETURN_IF_ERROR(obj_->NextExtra(e.index, e.stepper, e.dir_pin, e.moves));
  obj_->NextExpire(t->expire);
  obj_->NextCommit();
  next_loaded_ = true;
  return common::Ok();
}

// ---- Recovery --------------------------------------------------------------------------

common::Result<std::optional<Event>> DeferredTapSession::Recover(int i) {
  auto* suppressor = dynamic_cast<DoneSuppressor*>(obj_.get());
  if (suppressor != nullptr) suppressor->SetSuppressDone(true);
  struct Unsuppress {
    DoneSuppressor* s;
    ~Unsuppress() {
      if (s != nullptr) s->SetSuppressDone(false);
    }
  } unsuppress{suppressor};
  const double hop = std::max(retract_, kMinHop);
  const Tap tap = taps_[static_cast<std::size_t>(i)];
  for (int attempt = 0; attempt < kPreTriggerRetries; ++attempt) {
    // A trigger that fires at once after a noisy tare is the noise, not the bed:
    // lifting would only climb to the top of Z.
    const std::vector<TareReport> tares = obj_->GetTareReports();
    RETURN_IF_ERROR(CheckTare(i, tares.empty() ? nullptr : &tares.back()));
    logging::Infof("deferred_probe: tap %d/%d triggered prior to movement, lifting %.2fmm and retrying (%d/%d)", i + 1,
                   count_, hop, attempt + 1, kPreTriggerRetries);
    RETURN_IF_ERROR(ResetToolhead(tap));
    RETURN_IF_ERROR(ManualMoveZ(CurrentZ() + hop, lift_speed_));
    toolhead_->WaitMoves();
    reactor_->Pause(reactor_->Monotonic() + kLiftSettle);
    if (auto st = ctx_->Tare(*gcmd_); !st) {
      return common::Fail(NewError("tare after a pre-triggered descend failed: %s", st.error().Message()));
    }
    if (next_loaded_) obj_->NextDiscard();
    RETURN_IF_ERROR(SendTransition(i, attempt));
    obj_->Start();
    load_index_ = i + 1;
    next_loaded_ = false;
    if (i + 1 < count_ && taps_[static_cast<std::size_t>(i + 1)] == tap) {
      double& extra = descend_extra_[i + 1];
      extra = std::max(extra, hop);
      transitions_.erase(i + 1);
      std::erase_if(retry_cache_, [i](const auto& e) { return e.first.first == i + 1; });
    }
    RETURN_IF_ERROR(EnsureNext());
    std::optional<Event> ev = TRY(WaitFor(RetryTimeout(i, attempt)));
    if (!ev) return common::Fail(NewError("timed out waiting for the retry of tap %d/%d", i + 1, count_));
    if (ev->Kind == "pre_trigger") continue;
    if (ev->Kind == "contact") {
      if (ev->Reason != ReasonEndstopHit) {
        return common::Fail(NewError("tap %d/%d reported %s", i + 1, count_, DescribeReason(ev->Reason)));
      }
      next_loaded_ = false;
      return ev;
    }
    return common::Fail(NewError("unexpected %s event after a pre-triggered descend", ev->Kind));
  }
  return common::Fail(NewError("probe still triggered prior to movement after %d retries", kPreTriggerRetries));
}

void DeferredTapSession::CancelObj() {
  if (!obj_) return;
  try {
    obj_->Cancel();
  } catch (const std::exception&) {
    logging::Exceptionf("deferred_probe: failed to cancel the probe object");
  }
}

void DeferredTapSession::Cleanup() {
  if (obj_) {
    try {
      obj_->Cancel();
      if (auto q = obj_->Query(); !q) logging::Exceptionf("deferred_probe: failed to query the probe object");
    } catch (const std::exception&) {
      logging::Exceptionf("deferred_probe: failed to cancel the probe object");
    }
  }
  if (recovered_) return;
  if (!has_cur_tap_) {
    ResetSteppers();
    return;
  }
  common::Status st = ResetToolhead(cur_tap_);
  if (st && CurrentZ() < hmz_) {
    st = ManualMoveZ(hmz_, lift_speed_);
    if (st) toolhead_->WaitMoves();
  }
  if (!st) {
    logging::Exceptionf("deferred_probe: failed to recover the toolhead position");
    ResetSteppers();
  }
}

std::vector<Stepper> DeferredTapSession::AllSteppers() const {
  std::vector<Stepper> all = z_steppers_;
  for (const Stepper& st : travel_steppers_) {
    if (std::find(all.begin(), all.end(), st) == all.end()) all.push_back(st);
  }
  return all;
}

void DeferredTapSession::ResetSteppers() {
  for (const Stepper& st : AllSteppers()) {
    try {
      st->NoteHomingEnd();
    } catch (const std::exception&) {
      logging::Exceptionf("deferred_probe: failed to reset stepper %s", st->GetName());
    }
  }
}

common::Status DeferredTapSession::ResetToolhead(const Tap& tap) {
  toolhead_->WaitMoves();
  toolhead_->FlushStepGeneration();
  double z = 0;
  for (const Stepper& st : z_steppers_) z += st->McuToCommandedPosition(TRY(ReadMcuPosition(st)));
  if (!z_steppers_.empty()) z /= static_cast<double>(z_steppers_.size());
  double x = tap.x, y = tap.y;
  if (auto rail = ReadRailPosition()) {
    x = (*rail)[0];
    y = (*rail)[1];
  }
  ResetSteppers();
  toolhead_->SetPosition({x, y, z}, "");
  return common::Ok();
}

common::Status DeferredTapSession::Resync(const Tap& tap) {
  reactor_->Pause(reactor_->Monotonic() + (lift_speed_ > 0 ? retract_ / lift_speed_ : 0) + kResyncMargin);
  RETURN_IF_ERROR(ResetToolhead(tap));
  recovered_ = true;
  return common::Ok();
}

common::Result<msgproto::Params> DeferredTapSession::SendPositionQuery(const Stepper& st) {
  const int oid = st->GetOid();
  auto it = position_qs_.find(oid);
  if (it == position_qs_.end()) {
    auto q = TRY(mcu_->LookupQueryCommand("stepper_get_position oid=%c", "stepper_position oid=%c pos=%i", oid));
    it = position_qs_.emplace(oid, std::move(q)).first;
  }
  return it->second->Send({msgproto::Value(oid)});
}

// The step position the board counts, in the stepper's own direction.
std::int64_t DeferredTapSession::PositionOf(const Stepper& st, const msgproto::Params& answer) {
  std::int64_t pos = 0;
  if (auto it = answer.find("pos"); it != answer.end()) pos = stepper::ValueToInt(it->second);
  return st->GetDirInverted().first ? -pos : pos;
}

common::Result<std::int64_t> DeferredTapSession::ReadMcuPosition(const Stepper& st) {
  return PositionOf(st, TRY(SendPositionQuery(st)));
}

std::optional<std::vector<double>> DeferredTapSession::ReadRailPosition() {
  auto kin = toolhead_->GetKinematics();
  const auto steppers = kin->GetSteppers();
  if (steppers.empty()) return std::nullopt;
  std::map<std::string, std::pair<double, int>> rails;
  for (const auto& st : steppers) {
    auto pos = ReadMcuPosition(st);
    if (!pos) {
      logging::Exceptionf("deferred_probe: can not read the rail position");
      return std::nullopt;
    }
    auto& [sum, n] = rails[RailName(st->GetName())];
    sum += st->McuToCommandedPosition(*pos);
    ++n;
  }
  std::map<std::string, double> values;
  for (const auto& [name, acc] : rails) values[name] = acc.first / acc.second;
  std::vector<double> out = kin->CalcPosition(values);
  if (out.size() <= 2) return std::nullopt;
  return out;
}

common::Result<double> DeferredTapSession::SampleZ(const std::map<int, std::int64_t>& positions) const {
  double sum = 0;
  for (std::size_t i = 0; i < z_steppers_.size(); ++i) {
    auto it = positions.find(static_cast<int>(i));
    if (it == positions.end()) return common::Fail(NewError("contact report is missing z slot %d", i));
    const Stepper& st = z_steppers_[i];
    const std::int64_t pos = st->GetDirInverted().first ? -it->second : it->second;
    sum += st->McuToCommandedPosition(pos);
  }
  return z_steppers_.empty() ? 0.0 : sum / static_cast<double>(z_steppers_.size());
}

common::Status DeferredTapSession::WaitDone() {
  std::optional<Event> ev = TRY(WaitFor(DoneTimeout()));
  if (!ev) return common::Fail(NewError("timed out waiting for the final retract"));
  if (ev->Kind == "done") return common::Ok();
  if (ev->Kind == "error") {
    return common::Fail(NewError("deferred probe error while draining the final retract: %s", DescribeReason(ev->Reason)));
  }
  return common::Fail(NewError("unexpected %s event while draining the final retract", ev->Kind));
}

common::Status DeferredTapSession::ManualMoveXY(const Tap& tap, double speed) {
  return toolhead_->ManualMove({tap.x, tap.y, std::nullopt}, speed);
}

common::Status DeferredTapSession::ManualMoveZ(double z, double speed) {
  return toolhead_->ManualMove({std::nullopt, std::nullopt, z}, speed);
}

double DeferredTapSession::CurrentZ() const {
  const auto pos = toolhead_->GetPosition();
  return pos.size() < 3 ? 0 : pos[2];
}

}  // namespace zelto::deferred_probe

// The simulated board's peripherals: outputs, analog inputs, endstops, trigger
// synchronisation and steppers. Everything runs on the board's own clock: a command
// that names a clock is kept until the event loop reaches it, and the loop handles
// due events strictly in clock order, so an endstop check, a trsync timeout and the
// steps of a stepper interleave as they would on a real board even when the thread
// wakes late.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <variant>

#include "common/format.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;
namespace chelper = zelto::chelper;

namespace {

// A parameter that is missing or not text gives an empty string instead of an error, so a config
// command carries on with an empty pin name.
std::string ParamPin(const Params& p, const char* name) {
  auto it = p.find(name);
  return it != p.end() && it->second.IsText() ? it->second.Text() : std::string();
}

// The largest 64-bit value stands for "no event": std::min against any real clock then picks the
// real one, and no separate flag is needed.
constexpr std::uint64_t kNever = ~std::uint64_t{0};

}  // namespace

// Reads the wall clock afresh on each call, so two calls within one command can differ. Code that
// needs one consistent moment passes `now` along instead.
std::uint64_t SimMcu::NowClock() const { return ClockAt(chelper::get_monotonic()); }

// Turns seconds since the start into board ticks at the drifted frequency, then adds the fixed
// offset and the adjustment. At 1,000,000 Hz with 100 ppm of drift, 2 s give 2,000,200 ticks. A
// time before the start counts as 0 s. A negative clock_adjust_ still subtracts, because the
// unsigned addition wraps.
std::uint64_t SimMcu::ClockAt(double monotonic) const {
  const double ticks = std::max(0., monotonic - start_time_) * options_.freq * (1. + options_.drift_ppm * 1e-6);
  return options_.offset + static_cast<std::uint64_t>(clock_adjust_) + static_cast<std::uint64_t>(ticks);
}

// A 32-bit clock from the wire as the 64-bit clock nearest to now with those low bits.
std::uint64_t SimMcu::Extend32(std::uint32_t clock32) const {
  // The signed 32-bit difference picks the nearer side of now. With now at 0x100000010 and a wire
  // value of 0xFFFFFFF0, delta is -32 and the result is 0xFFFFFFF0, just before the wrap. A value
  // more than 2^31 ticks away would be taken for one on the other side.
  const std::uint64_t now = NowClock();
  const auto delta = static_cast<std::int32_t>(clock32 - static_cast<std::uint32_t>(now));
  // Early in a run, a clock in the past can lie below zero; it becomes 0 rather than wrapping to a
  // huge future clock. Delta is widened before the negation because the lowest 32-bit value has no
  // positive counterpart.
  if (delta < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta)) > now) return 0;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + delta);
}

// An oid outside the table gives null, so oids taken from commands or from other objects can be
// looked up without a range check first. The caller still has to test which kind of object the
// slot holds.
SimMcu::Object* SimMcu::Find(int oid) {
  if (oid < 0 || static_cast<std::size_t>(oid) >= objects_.size()) return nullptr;
  return objects_[static_cast<std::size_t>(oid)].get();
}

// Scans in oid order, so if two outputs name the same pin the one with the lower oid is found.
// Null means that no configured output uses the pin.
const SimMcu::Object* SimMcu::FindOutputPin(const std::string& pin) const {
  for (const auto& o : objects_) {
    if (const auto* out = std::get_if<OutPin>(&o->v); out != nullptr && out->pin == pin) return o.get();
  }
  return nullptr;
}

// Writes the held blocks in the order in which they were queued. Each is moved out, so the emptied
// entries must be cleared before the list is used again.
void SimMcu::FlushPending() {
  for (auto& b : pending_) WriteBlock(std::move(b));
  pending_.clear();
}

// Only the first call has an effect: the first reason and clock are kept, and later faults change
// nothing and send no second message. Queues are emptied in here, so a caller in the event loop
// must leave the loop afterwards and not go on with the event it was handling.
void SimMcu::EnterShutdown(const std::string& reason, std::uint64_t clock) {
  if (shutdown_) return;
  shutdown_ = true;
  shutdown_reason_ = reason;
  shutdown_clock_ = clock;
  // A board that shuts down drops everything it was going to do and puts every
  // output at its safe value at once.
  for (auto& obj : objects_) {
    if (auto* o = std::get_if<OutPin>(&obj->v)) {
      o->queue.clear();
      o->has_deadline = false;
      // A pin already at its safe value gets no new history entry, so PinChanges shows a shutdown
      // only where it really changed an output.
      if (o->value != o->SafeValue()) ApplyOutput(*o, clock, o->SafeValue());
      // ApplyOutput works out has_deadline afresh, so it is cleared again after the call;
      // otherwise a stopped board could still hold a running deadline.
      o->has_deadline = false;
    } else if (auto* a = std::get_if<AnalogIn>(&obj->v)) {
      a->active = false;
    } else if (auto* e = std::get_if<Endstop>(&obj->v)) {
      e->homing = false;
    } else if (auto* t = std::get_if<TrsyncObj>(&obj->v)) {
      // Only the timeout and the periodic reports end here. can_trigger and the trigger reason
      // stay as they were, so Trsync still tells whether this one had fired before the shutdown.
      t->has_expire = false;
      t->report_ticks = 0;
    } else if (auto* s = std::get_if<StepperObj>(&obj->v)) {
      // Steps due up to the shutdown clock were really made, so they are counted into the position
      // before the remaining moves are dropped. Clearing first would lose them.
      AdvanceStepper(*s, clock);
      s->moves.clear();
    } else if (auto* c = std::get_if<CounterObj>(&obj->v)) {
      c->active = false;
    } else if (auto* d = std::get_if<Ds18b20Obj>(&obj->v)) {
      d->active = false;
    } else if (auto* tc = std::get_if<ThermocoupleObj>(&obj->v)) {
      tc->active = false;
    } else if (auto* r = std::get_if<DeferredRetractObj>(&obj->v)) {
      r->armed = false;
      r->busy = false;
    } else if (auto* dp = std::get_if<DeferredProbeObj>(&obj->v)) {
      dp->running = false;
      dp->phase = DeferredProbeObj::Phase::kIdle;
    } else if (auto* l = std::get_if<DlcObj>(&obj->v)) {
      l->rest_ticks = 0;
    } else if (auto* ldc = std::get_if<Ldc1612Obj>(&obj->v)) {
      ldc->rest_ticks = 0;
    } else if (auto* adc = std::get_if<AdcChipObj>(&obj->v)) {
      adc->rest_ticks = 0;
    } else if (auto* ta = std::get_if<TriggerAnalogObj>(&obj->v)) {
      ta->homing = false;
      ta->tare_active = false;
    }
  }
  bus_.Shutdown();
  maker_.Shutdown();
  StopAccel(false);
  // Sent after everything has been stopped. The wire carries just the low 32 bits of the clock.
  Respond("shutdown clock=%u static_string_id=%hu", {Value(static_cast<std::uint32_t>(clock)), Value(reason)});
}

// Every change of an output's value after configuration by a queued, immediate or shutdown change
// comes through here, which keeps value, history and deadline in step. With max_duration 500, a
// change at clock 1000 sets the deadline to 1500. A max_duration of 0 means no limit; the deadline
// field is then filled in but has no meaning, as has_deadline is false.
void SimMcu::ApplyOutput(OutPin& o, std::uint64_t clock, std::uint32_t value) {
  o.value = value;
  o.history.push_back({clock, value});
  // A pin left away from its safe value must hear again within max_duration.
  o.has_deadline = o.max_duration != 0 && !o.AtDefault();
  o.deadline = clock + o.max_duration;
}

// Keeps the queue sorted by clock, which the event loop relies on when it looks only at the front.
// upper_bound puts a change behind others of the same clock, so they are applied in order of
// arrival and the last one wins. A change whose clock has passed is counted as late but still
// queued, and is applied under the clock it named.
void SimMcu::Schedule(OutPin& o, std::uint64_t clock, std::uint32_t value, std::uint64_t now) {
  if (clock < now) late_events_++;
  auto it = std::upper_bound(o.queue.begin(), o.queue.end(), clock,
                             [](std::uint64_t c, const PinChange& e) { return c < e.clock; });
  o.queue.insert(it, PinChange{clock, value});
}

// Plays the queued moves up to and including `clock`, one step at a time. A move with next_clock
// 1000, interval 100, add 10 and 3 steps left steps at 1000, 1110 and 1230, since add goes into
// the interval before the next clock is worked out. Time cannot run back: a clock earlier than one
// already reached changes nothing.
void SimMcu::AdvanceStepper(StepperObj& s, std::uint64_t clock) {
  while (!s.moves.empty()) {
    auto& m = s.moves.front();
    while (m.left > 0 && m.next_clock <= clock) {
      s.position += m.dir ? 1 : -1;
      s.last_step_clock = m.next_clock;
      m.left--;
      // The sum is formed in signed 64 bits so that a negative add, as in an acceleration,
      // shortens the interval.
      m.interval = static_cast<std::uint32_t>(static_cast<std::int64_t>(m.interval) + m.add);
      m.next_clock += m.interval;
    }
    // An unfinished move blocks the ones behind it; they start only once it has made all its
    // steps.
    if (m.left > 0) return;
    s.moves.pop_front();
  }
}

// Gives the pin's level at a given clock, not at the present moment, so a check handled late still
// sees what the board would have seen. The sources are tried in a fixed order and the first one
// present decides. A pin nobody has set reads as idle: 1 with a pull-up, 0 with a pull-down or
// none.
int SimMcu::InputLevel(const std::string& pin, int pull_up, std::uint64_t clock) {
  auto it = inputs_.find(pin);
  const int idle = pull_up > 0 ? 1 : 0;
  if (it == inputs_.end()) return idle;
  PinInput& in = *it->second;
  if (in.bltouch) return BLTouchLevel(in, clock);
  if (in.probe) return ProbeInputLevel(*in.probe, clock);
  if (in.stall) return TmcStallLevel(*in.stall, pull_up, clock);
  if (in.xy_stall) return XyStallLevel(*in.xy_stall, clock);
  if (in.bound) {
    Object* obj = Find(in.stepper_oid);
    auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
    if (s == nullptr) return idle;
    // The stepper must first be brought to the clock of the check, or the comparison would use a
    // stale position. With at_or_below and a position of 0, the level is 1 at step 0 and 0 at step
    // 1.
    AdvanceStepper(*s, clock);
    return in.at_or_below ? (s->position <= in.position ? 1 : 0) : (s->position >= in.position ? 1 : 0);
  }
  // The last level set at or before `clock` holds. With an idle level of 0 and entries (1000, 1)
  // and (2000, 0), a check at 1500 reads 1 and one at 500 reads 0. Stopping at the first later
  // entry relies on the list being in clock order.
  int level = idle;
  for (const auto& [from, l] : in.levels) {
    if (from > clock) break;
    level = l;
  }
  return level;
}

// The oid must name a trsync object: neither the lookup nor the type is tested here, so callers
// establish that first.
void SimMcu::ReportTrsync(int oid, std::uint64_t clock) {
  auto* t = std::get_if<TrsyncObj>(&Find(oid)->v);
  Respond("trsync_state oid=%c can_trigger=%c trigger_reason=%c clock=%u",
          {Value(oid), Value(t->can_trigger ? 1 : 0), Value(t->trigger_reason), Value(static_cast<std::uint32_t>(clock))});
}

// The common path for an endstop hit, a timeout and the host's own trigger. Only the first trigger
// after trsync_start counts; later ones return without a report, so the reason and clock of the
// first stay valid.
void SimMcu::TriggerTrsync(int oid, int reason, std::uint64_t clock) {
  // While the deferred probe engine descends it owns its trsync and the trigger on it.
  if (DeferredProbeTrigger(oid, reason, clock)) return;
  Object* obj = Find(oid);
  auto* t = obj != nullptr ? std::get_if<TrsyncObj>(&obj->v) : nullptr;
  if (t == nullptr || !t->can_trigger) return;
  // Clearing can_trigger also takes the trsync out of the event search, which ends its periodic
  // reports and its timeout.
  t->can_trigger = false;
  t->trigger_reason = reason;
  t->trigger_clock = clock;
  t->has_expire = false;
  // The steppers stop here, on the board, without waiting for the host.
  for (int so : t->steppers) {
    Object* sobj = Find(so);
    if (auto* s = sobj != nullptr ? std::get_if<StepperObj>(&sobj->v) : nullptr) {
      // Steps up to and including the trigger clock are made, and the rest are thrown away.
      // `stopped` then makes queue_step discard whatever the host still sends, until
      // reset_step_clock lifts it.
      AdvanceStepper(*s, clock);
      s->moves.clear();
      s->stopped = true;
    }
  }
  StartDeferredRetracts(oid, reason, clock);
  // A timeout or a trigger from the host must also end the endstop checks tied to this trsync, or
  // they would keep waking the loop for a homing move that is over.
  for (auto& o : objects_) {
    if (auto* e = std::get_if<Endstop>(&o->v); e != nullptr && e->homing && e->trsync_oid == oid) e->homing = false;
  }
  // Last, so that the report shows the final state: can_trigger 0 together with the reason.
  ReportTrsync(oid, clock);
}

// Seconds the event loop may sleep before the next event, at most `cap`. It divides by the same
// drifted frequency that ClockAt multiplies by: 500,000 ticks ahead at 1,000,000 Hz without drift
// is 0.5 s. An overdue event gives 0. After a shutdown nothing is left to wait for, so the result
// is `cap`.
double SimMcu::NextEventDelay(double cap) const {
  const std::uint64_t next = NextEventClock();
  if (next == kNever || shutdown_) return cap;
  const std::uint64_t now = NowClock();
  if (next <= now) return 0.;
  const double secs = static_cast<double>(next - now) / (options_.freq * (1. + options_.drift_ppm * 1e-6));
  return std::min(cap, secs);
}

// Measures how far the earliest waiting event lies in the past. This means something only before
// AdvanceTo runs, because handling the due events moves the next event clock forward.
void SimMcu::NoteWakeup() {
  const std::uint64_t next = NextEventClock();
  if (next == kNever || shutdown_) return;
  const std::uint64_t now = NowClock();
  if (next >= now) return;
  const double late = static_cast<double>(now - next) / (options_.freq * (1. + options_.drift_ppm * 1e-6));
  // The worst case records any delay, however small, while the counter below goes up only for
  // delays beyond kLateWakeup.
  timing_.worst_late = std::max(timing_.worst_late, late);
  if (late <= kLateWakeup) return;
  timing_.late_wakeups++;
  // A test killed at its time-out reads no report, but it keeps what went to standard
  // error: a line now and then says that the board fell behind.
  const double wall = chelper::get_monotonic();
  // Two conditions keep the output short: the delay is at least one second, and ten seconds of
  // wall time have passed since the last such line.
  if (late >= 1. && wall - last_late_line_ >= 10.) {
    last_late_line_ = wall;
    std::fprintf(stderr, "sim_mcu: the board woke %.0f ms late, behind the wall clock (%llu late wake-ups so far)\n",
                 late * 1000, static_cast<unsigned long long>(timing_.late_wakeups));
  }
}

// Returns a copy made under the lock, so the counts belong together and can be read after the lock
// is released.
SimMcu::Timing SimMcu::GetTiming() const {
  std::lock_guard<std::mutex> lk(mu_);
  return timing_;
}

// Has to name the same event sources and conditions as AdvanceTo and the bus, maker and
// accelerometer code it calls. A source known only here would make the loop wake at once over and
// over with nothing to do; one known only there would be handled late, at the next wake-up for
// something else. Steppers are absent because their steps are worked out on demand.
std::uint64_t SimMcu::NextEventClock() const {
  std::uint64_t next = kNever;
  for (const auto& obj : objects_) {
    if (const auto* o = std::get_if<OutPin>(&obj->v)) {
      if (!o->queue.empty()) next = std::min(next, o->queue.front().clock);
      // The pin may stay as it is through the deadline itself, so the fault falls due one tick
      // later.
      if (o->has_deadline) next = std::min(next, o->deadline + 1);
    } else if (const auto* a = std::get_if<AnalogIn>(&obj->v); a != nullptr && a->active) {
      next = std::min(next, a->ReportClock());
    } else if (const auto* t = std::get_if<TrsyncObj>(&obj->v); t != nullptr && t->can_trigger) {
      // Reports and the timeout run only while the trsync can still trigger; once it has fired,
      // neither wakes the loop.
      if (t->report_ticks) next = std::min(next, t->report_clock);
      if (t->has_expire) next = std::min(next, t->expire_clock);
    } else if (const auto* e = std::get_if<Endstop>(&obj->v); e != nullptr && e->homing) {
      next = std::min(next, e->wake_clock);
    } else if (const auto* c = std::get_if<CounterObj>(&obj->v); c != nullptr && c->active) {
      next = std::min(next, c->report_clock);
    } else if (const auto* d = std::get_if<Ds18b20Obj>(&obj->v); d != nullptr && d->active) {
      next = std::min(next, d->report_clock);
    } else if (const auto* tc = std::get_if<ThermocoupleObj>(&obj->v); tc != nullptr && tc->active) {
      next = std::min(next, tc->report_clock);
    } else if (const auto* r = std::get_if<DeferredRetractObj>(&obj->v); r != nullptr && r->busy) {
      next = std::min(next, r->done_clock);
    } else if (const auto* dp = std::get_if<DeferredProbeObj>(&obj->v)) {
      if (auto c = dp->NextEvent()) next = std::min(next, *c);
    } else if (const auto* l = std::get_if<DlcObj>(&obj->v); l != nullptr && l->rest_ticks != 0) {
      next = std::min(next, l->next_clock);
    } else if (const auto* ldc = std::get_if<Ldc1612Obj>(&obj->v); ldc != nullptr && ldc->rest_ticks != 0) {
      next = std::min(next, ldc->next_clock);
    } else if (const auto* adc = std::get_if<AdcChipObj>(&obj->v); adc != nullptr && adc->rest_ticks != 0) {
      next = std::min(next, adc->next_clock);
    } else if (const auto* ta = std::get_if<TriggerAnalogObj>(&obj->v)) {
      if (auto d = ta->MonitorDeadline()) next = std::min(next, *d);
    }
  }
  if (auto bus = bus_.NextEvent()) next = std::min(next, *bus);
  if (auto maker = maker_.NextEvent()) next = std::min(next, *maker);
  if (auto accel = NextAccelEvent()) next = std::min(next, *accel);
  return next;
}

// Handles one event per turn and then searches again, because an event can remove or move others:
// a trigger ends endstop checks, and a shutdown ends everything. Each event is handled with its
// own due clock, `best`, and not with `now`, so reports and triggers carry the right time even
// when several have piled up.
void SimMcu::AdvanceTo(std::uint64_t now) {
  while (!shutdown_) {
    // The earliest due event; on equal clocks the lower oid goes first.
    std::uint64_t best = kNever;
    int best_oid = -1;
    int best_kind = 0;
    // The strict comparison keeps the first candidate on a tie. `kind` tells apart two events of
    // one object: 1 is the missed deadline of an output or the timeout of a trsync, 0 is its
    // ordinary event.
    auto consider = [&](std::uint64_t clock, int oid, int kind) {
      if (clock <= now && clock < best) {
        best = clock;
        best_oid = oid;
        best_kind = kind;
      }
    };
    for (std::size_t i = 0; i < objects_.size(); i++) {
      const int oid = static_cast<int>(i);
      const auto& v = objects_[i]->v;
      if (const auto* o = std::get_if<OutPin>(&v)) {
        // A change due at the deadline itself still counts as in time.
        if (!o->queue.empty() && (!o->has_deadline || o->queue.front().clock <= o->deadline)) {
          consider(o->queue.front().clock, oid, 0);
        } else if (o->has_deadline) {
          // With a deadline of 1500, a change queued for 1500 is applied, but one queued for 1501
          // does not help: the event at 1501 is then the missed deadline.
          consider(o->deadline + 1, oid, 1);
        }
      } else if (const auto* a = std::get_if<AnalogIn>(&v); a != nullptr && a->active) {
        consider(a->ReportClock(), oid, 0);
      } else if (const auto* t = std::get_if<TrsyncObj>(&v); t != nullptr && t->can_trigger) {
        // Considered before the report, so when both fall on the same clock the timeout wins and
        // its trigger sends the only report.
        if (t->has_expire) consider(t->expire_clock, oid, 1);
        if (t->report_ticks) consider(t->report_clock, oid, 0);
      } else if (const auto* e = std::get_if<Endstop>(&v); e != nullptr && e->homing) {
        consider(e->wake_clock, oid, 0);
      } else if (const auto* c = std::get_if<CounterObj>(&v); c != nullptr && c->active) {
        consider(c->report_clock, oid, 0);
      } else if (const auto* d = std::get_if<Ds18b20Obj>(&v); d != nullptr && d->active) {
        consider(d->report_clock, oid, 0);
      } else if (const auto* tc = std::get_if<ThermocoupleObj>(&v); tc != nullptr && tc->active) {
        consider(tc->report_clock, oid, 0);
      } else if (const auto* r = std::get_if<DeferredRetractObj>(&v); r != nullptr && r->busy) {
        consider(r->done_clock, oid, 0);
      } else if (const auto* dp = std::get_if<DeferredProbeObj>(&v)) {
        if (auto c = dp->NextEvent()) consider(*c, oid, 0);
      } else if (const auto* l = std::get_if<DlcObj>(&v); l != nullptr && l->rest_ticks != 0) {
        consider(l->next_clock, oid, 0);
      } else if (const auto* ldc = std::get_if<Ldc1612Obj>(&v); ldc != nullptr && ldc->rest_ticks != 0) {
        consider(ldc->next_clock, oid, 0);
      } else if (const auto* adc = std::get_if<AdcChipObj>(&v); adc != nullptr && adc->rest_ticks != 0) {
        consider(adc->next_clock, oid, 0);
      } else if (const auto* ta = std::get_if<TriggerAnalogObj>(&v)) {
        if (auto d = ta->MonitorDeadline()) consider(*d, oid, 0);
      }
    }
    // Nothing more is due by `now`. Time beyond the last event is then caught up below.
    if (best_oid < 0) break;
    auto& v = objects_[static_cast<std::size_t>(best_oid)]->v;
    if (auto* o = std::get_if<OutPin>(&v)) {
      if (best_kind == 1) {
        EnterShutdown("Missed scheduling of next digital out event", best);
        break;
      }
      // Copied before the pop, since a reference to the front entry would be left dangling.
      const PinChange c = o->queue.front();
      o->queue.pop_front();
      ApplyOutput(*o, c.clock, c.value);
    } else if (auto* a = std::get_if<AnalogIn>(&v)) {
      // The sources rank in this order: a thermal model's sample, then a value set with
      // SetAdcValue, then the default.
      auto it = inputs_.find(a->pin);
      std::uint32_t sample = it != inputs_.end() && it->second->has_adc ? it->second->adc : options_.default_adc;
      if (auto thermal = ThermalSample(a->pin, best)) sample = *thermal;
      // Readings are sums over all samples, and the limits and the reported value are on that same
      // scale: a sample of 2000 with a sample_count of 8 gives 16000.
      const std::uint32_t sum = sample * a->sample_count;
      const std::uint64_t next = a->reading_clock + a->rest_ticks;
      if (sum < a->min_value || sum > a->max_value) {
        a->out_of_range++;
        // Only readings out of range in a row count, as one good reading sets the count back to 0.
        // With a range_check_count of 4, the first three bad readings are still reported and the
        // fourth shuts the board down without a report. A count of 0 turns the check off.
        if (a->range_check_count != 0 && a->out_of_range >= a->range_check_count) {
          EnterShutdown("ADC out of range", best);
          break;
        }
      } else {
        a->out_of_range = 0;
      }
      Respond("analog_in_state oid=%c next_clock=%u value=%hu",
              {Value(best_oid), Value(static_cast<std::uint32_t>(next)), Value(sum)});
      // The next reading follows from the planned clock of this one, not from when it was handled,
      // so a late wake-up does not shift the series.
      a->reading_clock = next;
    } else if (auto* t = std::get_if<TrsyncObj>(&v)) {
      if (best_kind == 1) {
        // A timeout is an ordinary trigger with its own reason: the steppers stop on the board
        // just as they do for an endstop.
        TriggerTrsync(best_oid, t->expire_reason, best);
      } else {
        ReportTrsync(best_oid, best);
        t->report_clock += t->report_ticks;
      }
    } else if (auto* c = std::get_if<CounterObj>(&v)) {
      ReportCounter(best_oid, *c, best);
    } else if (auto* d = std::get_if<Ds18b20Obj>(&v)) {
      if (!ReportDs18b20(best_oid, *d, best)) break;
    } else if (auto* tc = std::get_if<ThermocoupleObj>(&v)) {
      if (!ReportThermocouple(best_oid, *tc, best)) break;
    } else if (auto* r = std::get_if<DeferredRetractObj>(&v)) {
      FinishDeferredRetract(best_oid, *r);
    } else if (auto* dp = std::get_if<DeferredProbeObj>(&v)) {
      AdvanceDeferredProbe(best_oid, *dp, best);
    } else if (auto* l = std::get_if<DlcObj>(&v)) {
      SampleDlc(best_oid, *l, best);
    } else if (auto* ldc = std::get_if<Ldc1612Obj>(&v)) {
      SampleLdc1612(best_oid, *ldc, best);
    } else if (auto* adc = std::get_if<AdcChipObj>(&v)) {
      SampleAdcChip(best_oid, *adc, best);
    } else if (auto* ta = std::get_if<TriggerAnalogObj>(&v)) {
      TriggerAnalogTimeout(best_oid, *ta, best);
    } else if (auto* e = std::get_if<Endstop>(&v)) {
      // An endstop fires only after sample_count matching samples in a row. With a sample_count of
      // 4, the first match at clock 1000 leaves 3 to go; with sample_ticks 10 the others are read
      // at 1010, 1020 and 1030, and the trigger carries clock 1030. A samples_left of 0 on entry
      // means that no sampling is under way.
      const bool match = InputLevel(e->pin, e->pull_up, best) == e->pin_value;
      if (e->samples_left == 0) {
        // A regular check.
        if (match) {
          // Remembered so that a glitch can return to the rhythm of the regular checks. With a
          // sample_count of 1, samples_left becomes 0 here and the trigger follows in this same
          // turn.
          e->check_clock = best;
          e->next_clock = best + e->rest_ticks;
          e->samples_left = e->sample_count > 0 ? e->sample_count - 1 : 0;
        } else {
          // A zero rest time still moves on, or the loop would never leave this clock.
          e->wake_clock = best + std::max<std::uint32_t>(e->rest_ticks, 1);
          e->next_clock = best + e->rest_ticks;
          continue;
        }
      } else if (match) {
        e->samples_left--;
      } else {
        // A glitch: back to regular checks from the one that began this sampling.
        e->samples_left = 0;
        e->wake_clock = e->check_clock + e->rest_ticks;
        // Sampling can last longer than the rest time. With a check at 1000, a rest time of 100
        // and a glitch at 1150, the regular clock 1100 has passed, so the next check is at 1151.
        // Without this the loop would go back in time.
        if (e->wake_clock <= best) e->wake_clock = best + 1;
        continue;
      }
      if (e->samples_left == 0) {
        e->homing = false;
        // If the trsync has already fired for another reason, this call does nothing; the endstop
        // has stopped checking either way.
        TriggerTrsync(e->trsync_oid, e->trigger_reason, best);
      } else {
        e->wake_clock = best + e->sample_ticks;
      }
    }
  }
  // EnterShutdown has already stopped the bus, the maker devices and the accelerometer and brought
  // the steppers to the shutdown clock, so none of them may run on to `now`.
  if (shutdown_) return;
  AdvanceAccel(now);
  AdvanceBus(now);
  AdvanceMaker(now);
  // Steppers catch up to `now` only after all due events. Done earlier, an endstop check due
  // before `now` would see a position from its own future, and a trigger would come after steps it
  // should have prevented.
  for (auto& obj : objects_) {
    if (auto* s = std::get_if<StepperObj>(&obj->v)) AdvanceStepper(*s, now);
  }
}

// Returns false when `name` is not one of the peripheral commands.
bool SimMcu::HandleIoCommand(const std::string& name, const Params& p, std::uint64_t now) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  // Objects can be set up only until the configuration is finalised, and only in slots of the
  // object table. The config branches below write to obj without a null test and rely on this
  // range check. set_digital_out_pwm_cycle lacks the prefix but is part of the set-up too, so it
  // is named here.
  const bool is_config = name.rfind("config_", 0) == 0 || name == "set_digital_out_pwm_cycle";
  if (is_config) {
    if (is_config_) {
      EnterShutdown("Already finalized", now);
      return true;
    }
    if (oid < 0 || static_cast<std::size_t>(oid) >= objects_.size()) {
      EnterShutdown("Invalid oid type", now);
      return true;
    }
  }
  Object* obj = Find(oid);
  if (name == "config_digital_out") {
    OutPin o;
    o.pin = ParamPin(p, "pin");
    o.value = ParamU32(p, "value") ? 1 : 0;
    o.default_value = ParamU32(p, "default_value") ? 1 : 0;
    o.max_duration = ParamU32(p, "max_duration");
    // The start value opens the history, so a configured output has at least one entry even before
    // its first change.
    o.history.push_back({now, o.value});
    obj->v = std::move(o);
  } else if (name == "set_digital_out_pwm_cycle") {
    if (auto* o = Need<OutPin>(obj, now)) {
      // From here on, the pin's value counts high ticks per cycle instead of being 0 or 1.
      o->kind = OutputState::Kind::kSoftPwm;
      o->cycle_ticks = ParamU32(p, "cycle_ticks");
      if (o->value) {
        // A high start value is a full duty.
        o->value = o->cycle_ticks;
        if (!o->history.empty()) o->history.back().value = o->value;
      }
    }
  } else if (name == "config_pwm_out") {
    OutPin o;
    o.kind = OutputState::Kind::kHardPwm;
    o.pin = ParamPin(p, "pin");
    o.cycle_ticks = ParamU32(p, "cycle_ticks");
    o.value = ParamU32(p, "value");
    o.default_value = ParamU32(p, "default_value");
    o.max_duration = ParamU32(p, "max_duration");
    // The dictionary's PWM_MAX replaces the built-in full-scale value only when the constant
    // exists.
    if (auto pm = parser_.GetConstantFloat("PWM_MAX")) o.pwm_max = static_cast<std::uint32_t>(*pm);
    o.history.push_back({now, o.value});
    obj->v = std::move(o);
  } else if (name == "queue_digital_out" || name == "queue_pwm_out") {
    if (auto* o = Need<OutPin>(obj, now)) {
      std::uint32_t value = ParamU32(p, name == "queue_pwm_out" ? "value" : "on_ticks");
      // A plain digital pin is on for any non-zero tick count, while a software PWM pin keeps the
      // count as its duty: 250 stays 250 there and becomes 1 here.
      if (o->kind == OutputState::Kind::kDigital) value = value ? 1 : 0;
      Schedule(*o, Extend32(ParamU32(p, "clock")), value, now);
    }
  } else if (name == "update_digital_out") {
    if (auto* o = Need<OutPin>(obj, now)) {
      const bool high = ParamU32(p, "value") != 0;
      // An immediate update cancels the changes still queued; otherwise one of them would soon
      // overwrite the new value. On a software PWM pin, high means on for the whole cycle.
      o->queue.clear();
      ApplyOutput(*o, now, o->kind == OutputState::Kind::kSoftPwm ? (high ? o->cycle_ticks : 0) : (high ? 1 : 0));
    }
  } else if (name == "config_analog_in") {
    AnalogIn a;
    a.pin = ParamPin(p, "pin");
    obj->v = std::move(a);
  } else if (name == "query_analog_in") {
    if (auto* a = Need<AnalogIn>(obj, now)) {
      a->sample_ticks = ParamU32(p, "sample_ticks");
      a->sample_count = ParamU32(p, "sample_count");
      a->rest_ticks = ParamU32(p, "rest_ticks");
      a->min_value = ParamU32(p, "min_value");
      a->max_value = ParamU32(p, "max_value");
      a->range_check_count = ParamU32(p, "range_check_count");
      // A new query replaces the old schedule and limits, so the run of bad readings starts from 0
      // again.
      a->out_of_range = 0;
      a->reading_clock = Extend32(ParamU32(p, "clock"));
      // No samples or no period stops the readings.
      a->active = a->sample_count != 0 && a->rest_ticks != 0;
    }
  } else if (name == "config_trsync") {
    obj->v = TrsyncObj{};
  } else if (name == "trsync_start") {
    if (auto* t = Need<TrsyncObj>(obj, now)) {
      // Arms the trsync for a new move and clears the timeout and the stepper list of the previous
      // one. trsync_set_timeout and stepper_stop_on_trigger must therefore come after this
      // command, or their effect is lost.
      t->can_trigger = true;
      t->trigger_reason = 0;
      t->trigger_clock = 0;
      t->expire_reason = static_cast<int>(ParamInt(p, "expire_reason"));
      t->has_expire = false;
      t->report_ticks = ParamU32(p, "report_ticks");
      t->report_clock = Extend32(ParamU32(p, "report_clock"));
      t->steppers.clear();
    }
  } else if (name == "trsync_set_timeout") {
    if (auto* t = Need<TrsyncObj>(obj, now)) {
      // Each call replaces the earlier timeout, so the host keeps a move alive by pushing the
      // clock forward. It acts only while the trsync can still trigger.
      t->expire_clock = Extend32(ParamU32(p, "clock"));
      t->has_expire = true;
    }
  } else if (name == "trsync_trigger") {
    if (auto* t = Need<TrsyncObj>(obj, now)) {
      // Also the host's query of the state: exactly one report either way.
      if (t->can_trigger) {
        TriggerTrsync(oid, static_cast<int>(ParamInt(p, "reason")), now);
      } else {
        ReportTrsync(oid, now);
      }
    }
  } else if (name == "stepper_stop_on_trigger") {
    // The stepper is looked up only to check the oid; the link itself is kept in the trsync, which
    // lists the steppers it has to stop. A repeated command does not add a second entry.
    if (auto* s = Need<StepperObj>(obj, now)) {
      (void)s;
      Object* tobj = Find(static_cast<int>(ParamInt(p, "trsync_oid")));
      auto* t = tobj != nullptr ? std::get_if<TrsyncObj>(&tobj->v) : nullptr;
      if (t == nullptr) {
        EnterShutdown("Invalid oid type", now);
      } else if (std::find(t->steppers.begin(), t->steppers.end(), oid) == t->steppers.end()) {
        t->steppers.push_back(oid);
      }
    }
  } else if (name == "config_endstop") {
    Endstop e;
    e.pin = ParamPin(p, "pin");
    // The wire carries the byte; -1 (pull-down) arrives as 255.
    e.pull_up = static_cast<std::int8_t>(static_cast<std::uint8_t>(ParamInt(p, "pull_up")));
    obj->v = std::move(e);
  } else if (name == "endstop_home") {
    if (auto* e = Need<Endstop>(obj, now)) {
      e->sample_count = ParamU32(p, "sample_count");
      // A sample_count of 0 is the command to stop homing. The other fields then stay as they
      // were, so a state query still reports the last next_clock.
      e->homing = e->sample_count != 0;
      e->samples_left = 0;
      if (e->homing) {
        e->sample_ticks = ParamU32(p, "sample_ticks");
        e->rest_ticks = ParamU32(p, "rest_ticks");
        e->pin_value = ParamU32(p, "pin_value") ? 1 : 0;
        e->trsync_oid = static_cast<int>(ParamInt(p, "trsync_oid"));
        e->trigger_reason = static_cast<int>(ParamInt(p, "trigger_reason"));
        e->wake_clock = Extend32(ParamU32(p, "clock"));
        e->next_clock = e->wake_clock;
      }
    }
  } else if (name == "endstop_query_state") {
    if (auto* e = Need<Endstop>(obj, now)) {
      const int level = InputLevel(e->pin, e->pull_up, now);
      Respond("endstop_state oid=%c homing=%c next_clock=%u pin_value=%c",
              {Value(oid), Value(e->homing ? 1 : 0), Value(static_cast<std::uint32_t>(e->next_clock)), Value(level)});
    }
  } else if (name == "config_stepper") {
    StepperObj s;
    s.step_pin = ParamPin(p, "step_pin");
    s.dir_pin = ParamPin(p, "dir_pin");
    s.invert_step = static_cast<int>(ParamInt(p, "invert_step"));
    s.step_pulse_ticks = ParamU32(p, "step_pulse_ticks");
    s.ignore_dir = ParamInt(p, "ignore_dir") != 0;
    // The host counts a new stepper's steps from clock 0, not from when it was configured.
    s.last_clock = 0;
    obj->v = std::move(s);
  } else if (name == "queue_step") {
    if (auto* s = Need<StepperObj>(obj, now)) {
      const std::uint32_t count = ParamU32(p, "count");
      if (count == 0) {
        EnterShutdown("Invalid count parameter", now);
      } else if (!s->stopped) {
        // Steps sent after a trigger stopped the stepper are dropped until the host
        // resets its clock: the rest of an interrupted homing move must not run.
        const auto interval = ParamU32(p, "interval");
        const auto add = static_cast<std::int32_t>(ParamInt(p, "add"));
        StepperObj::Move m;
        // The interval counts from the last step of the previous move: with last_clock 5000 and
        // interval 100, the first step falls at 5100. The sum is cut to 32 bits and widened again,
        // which puts the step within 2^31 ticks of now.
        m.next_clock = Extend32(static_cast<std::uint32_t>(s->last_clock + interval));
        m.interval = interval;
        m.left = count;
        m.add = add;
        m.dir = s->next_dir;
        // The clock of the last step: first + sum of the following intervals.
        const std::int64_t n = count - 1;
        // Must agree with the steps AdvanceStepper makes, since the next move starts from here.
        // For a first step at 1000, interval 100, add 10 and count 3, n is 2 and the sum is 1000 +
        // 200 + 30 = 1230. Signed arithmetic lets a negative add shorten the move.
        s->last_clock = m.next_clock + static_cast<std::uint64_t>(n * interval + static_cast<std::int64_t>(add) * n * (n + 1) / 2);
        s->moves.push_back(m);
      }
    }
  } else if (name == "set_next_step_dir") {
    // Holds for moves queued from now on; those already queued keep the direction they were given.
    if (auto* s = Need<StepperObj>(obj, now)) s->next_dir = ParamInt(p, "dir") != 0;
  } else if (name == "reset_step_clock") {
    if (auto* s = Need<StepperObj>(obj, now)) {
      // Gives the clock from which the next interval counts and lifts the stop left by a trigger.
      // Until this arrives, queue_step drops moves for a stopped stepper.
      s->last_clock = Extend32(ParamU32(p, "clock"));
      s->stopped = false;
    }
  } else if (name == "set_ignore_dir") {
    if (auto* s = Need<StepperObj>(obj, now)) s->ignore_dir = ParamInt(p, "value") != 0;
  } else if (name == "stepper_get_position") {
    if (auto* s = Need<StepperObj>(obj, now)) {
      // Counts the steps made by `now` first, as the loop brings steppers forward only when it
      // runs.
      AdvanceStepper(*s, now);
      Respond("stepper_position oid=%c pos=%i", {Value(oid), Value(static_cast<std::int32_t>(s->position))});
    }
  } else if (name == "config_counter" || name == "query_counter") {
    HandleCounterCommand(name, p, obj, now);
  } else if (name == "config_ds18b20" || name == "query_ds18b20") {
    HandleDs18b20Command(name, p, obj, now);
  } else if (name == "config_thermocouple" || name == "query_thermocouple") {
    HandleThermocoupleCommand(name, p, obj, now);
  } else if (!HandleLoadCellCommand(name, p, obj, now) && !HandleLdc1612Command(name, p, obj, now) &&
             !HandleAdcChipCommand(name, p, obj, now)) {
    // The device handlers are asked one after another until one takes the command. False from the
    // last two tells the caller that the name belongs to none of them.
    return HandleDeferredRetractCommand(name, p, now) || HandleDeferredProbeCommand(name, p, now);
  }
  return true;
}

// ---- Test interface ----------------------------------------------------------------

void SimMcu::SetEndstop(const std::string& pin, int level) {
  // The lock guards the pin table, which the event loop's checks read as well. InputLevel looks at
  // a BLTouch, a probe, a stall source and a stepper binding before the plain levels, so these are
  // removed here or the new level would not be seen.
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[pin];
  if (!in) in = std::make_unique<PinInput>();
  in->bound = false;
  in->probe.reset();
  in->bltouch.reset();
  in->stall.reset();
  // Added to the list with its clock instead of replacing the old level, so a check due earlier
  // but handled later still reads the level of its own time.
  in->levels.emplace_back(NowClock(), level ? 1 : 0);
}

// Makes the pin's level follow a stepper's position in steps. The oid is not checked here: while
// it names no stepper, InputLevel reads the pin as idle. Levels set earlier stay in the list but
// are not read while the binding holds.
void SimMcu::BindEndstopToStepper(const std::string& pin, int stepper_oid, std::int64_t position, bool at_or_below) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[pin];
  if (!in) in = std::make_unique<PinInput>();
  in->bound = true;
  in->probe.reset();
  in->bltouch.reset();
  in->stall.reset();
  in->stepper_oid = stepper_oid;
  in->position = position;
  in->at_or_below = at_or_below;
}

void SimMcu::SetAdcValue(const std::string& pin, std::uint32_t value) {
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[pin];
  if (!in) in = std::make_unique<PinInput>();
  // The full scale for a dictionary without ADC_MAX. Larger values are cut to the limit, and the
  // new value counts from the next reading on.
  std::uint32_t max = 4095;
  if (auto m = parser_.GetConstantFloat("ADC_MAX")) max = static_cast<std::uint32_t>(*m);
  in->has_adc = true;
  in->adc = std::min(value, max);
}

// Describes the output as last applied; changes still waiting in the queue are not included. The
// result is a copy and does not change when the board moves on.
std::optional<OutputState> SimMcu::Output(const std::string& pin) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Object* obj = FindOutputPin(pin);
  if (obj == nullptr) return std::nullopt;
  const auto& o = std::get<OutPin>(obj->v);
  OutputState st;
  st.kind = o.kind;
  // An object does not know its own oid, so the slot is found again by comparing pointers.
  for (std::size_t i = 0; i < objects_.size(); i++) {
    if (objects_[i].get() == obj) st.oid = static_cast<int>(i);
  }
  st.value = o.value;
  st.default_value = o.default_value;
  st.cycle_ticks = o.cycle_ticks;
  st.duty = o.Duty();
  return st;
}

// -1 means that no output uses the pin. A PWM pin counts as high at any duty above 0. Output takes
// the lock, so this must not: std::mutex cannot be locked twice by one thread.
int SimMcu::PinLevel(const std::string& pin) const {
  auto st = Output(pin);
  if (!st) return -1;
  return st->duty > 0. ? 1 : 0;
}

// The whole history as a copy, oldest first. An empty list means that no output uses the pin,
// since a configured one has at least its start value.
std::vector<PinChange> SimMcu::PinChanges(const std::string& pin) const {
  std::lock_guard<std::mutex> lk(mu_);
  const Object* obj = FindOutputPin(pin);
  return obj != nullptr ? std::get<OutPin>(obj->v).history : std::vector<PinChange>{};
}

std::optional<StepperState> SimMcu::Stepper(int oid) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (oid < 0 || static_cast<std::size_t>(oid) >= objects_.size()) return std::nullopt;
  auto* s = std::get_if<StepperObj>(&objects_[static_cast<std::size_t>(oid)]->v);
  if (s == nullptr) return std::nullopt;
  // Report the position as of now without disturbing the event loop's bookkeeping.
  StepperObj copy = *s;
  // Only the copy moves on; the real stepper keeps its queue until the event loop reaches those
  // clocks, so a trigger can still cancel the steps.
  AdvanceStepper(copy, NowClock());
  return StepperState{copy.position, copy.moves.size(), copy.stopped, copy.last_step_clock};
}

// Goes through Stepper, which takes the lock, and so must not hold it here.
std::optional<std::int64_t> SimMcu::StepperPosition(int oid) const {
  auto s = Stepper(oid);
  if (!s) return std::nullopt;
  return s->position;
}

std::optional<TrsyncState> SimMcu::Trsync(int oid) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (oid < 0 || static_cast<std::size_t>(oid) >= objects_.size()) return std::nullopt;
  auto* t = std::get_if<TrsyncObj>(&objects_[static_cast<std::size_t>(oid)]->v);
  if (t == nullptr) return std::nullopt;
  return TrsyncState{t->can_trigger, t->trigger_reason, t->trigger_clock, t->steppers};
}

std::uint64_t SimMcu::LateEvents() const {
  std::lock_guard<std::mutex> lk(mu_);
  return late_events_;
}

std::uint64_t SimMcu::PtyResets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pty_resets_;
}

// An empty string means that the board is running; the "query shutdown" command relies on this to
// tell the two states apart.
std::string SimMcu::ShutdownReason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return shutdown_ ? shutdown_reason_ : std::string();
}

// ---- Control language ----------------------------------------------------------------

std::string SimMcu::Control(const std::string& line) {
  // Runs one line of text and returns "ok", a result, or a message beginning with "error:". No
  // lock is held across the whole call, because the methods it calls take mu_ themselves; the few
  // branches that reach into shared state directly lock on their own.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  // The remainder keeps its inner spaces, so a shutdown reason of several words arrives whole,
  // while `words` holds the same text split up.
  std::getline(in >> std::ws, rest);
  auto words = [&] {
    std::istringstream r(rest);
    std::vector<std::string> w;
    for (std::string x; r >> x;) w.push_back(x);
    return w;
  }();
  auto number = [](const std::string& s, long long* out) {
    // The whole word must be a number: "12x" and an empty word fail. Base 0 accepts prefixes, so
    // 0x10 is 16 and 010 is 8. errno is set to 0 first because strtoll reports an overflow there
    // but does not clear an old error.
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoll(s.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
  };
  // Checks a pin name against the dictionary. Without this, a misspelt name would create an input
  // that no object reads, and the command would still answer "ok".
  auto pin_known = [&](const std::string& pin) {
    const auto enums = parser_.GetEnumerations();
    auto it = enums.find("pin");
    return it != enums.end() && it->second->count(pin) > 0;
  };
  // The count for fault commands given without a number, so "drop-rx" alone drops one block.
  long long n = 1;
  if (cmd == "drop-tx" && words.size() >= 2) {
    // drop-tx N RESPONSE [FIELD=VALUE]: only the blocks of that response.
    long long v = 0;
    const auto eq = words.size() == 3 ? words[2].find('=') : std::string::npos;
    // The field name may not be empty and the value must be a number: "oid=3" gives the field
    // "oid" and the value 3. With no third word there is no field to match, so the name is passed
    // on empty.
    const bool field_ok =
        words.size() == 2 || (eq != std::string::npos && eq > 0 && number(words[2].substr(eq + 1), &v));
    if (words.size() > 3 || !number(words[0], &n) || n < 0 || n > 1000000 || !field_ok) {
      return "error: usage: drop-tx N [RESPONSE [FIELD=VALUE]]";
    }
    DropSentResponses(static_cast<int>(n), words[1], words.size() == 3 ? words[2].substr(0, eq) : "", v);
    return "ok";
  }
  if (cmd == "drop-rx" || cmd == "corrupt-rx" || cmd == "drop-tx" || cmd == "corrupt-tx") {
    // The upper limit also ensures that the count fits in an int when it is narrowed below.
    if (words.size() > 1 || (!words.empty() && (!number(words[0], &n) || n < 0 || n > 1000000))) {
      return "error: usage: " + cmd + " [N]";
    }
    const int c = static_cast<int>(n);
    if (cmd == "drop-rx") DropReceived(c);
    if (cmd == "corrupt-rx") CorruptReceived(c);
    if (cmd == "drop-tx") DropSent(c);
    if (cmd == "corrupt-tx") CorruptSent(c);
    return "ok";
  }
  if (cmd == "stall") {
    if (words.size() != 1 || !number(words[0], &n) || n < 0 || n > 60000) return "error: usage: stall MS";
    // The command takes milliseconds and Stall takes seconds: 1500 becomes 1.5.
    Stall(static_cast<double>(n) / 1000.);
    return "ok";
  }
  if (cmd == "silent") {
    if (rest != "on" && rest != "off") return "error: usage: silent on|off";
    SetSilent(rest == "on");
    return "ok";
  }
  if (cmd == "shutdown") {
    // The board can only report a reason its dictionary lists; say so rather than
    // shutting down with another one.
    const std::string reason = rest.empty() ? "Simulated shutdown" : rest;
    const auto enums = parser_.GetEnumerations();
    const auto it = enums.find("static_string_id");
    if (it == enums.end() || it->second->count(reason) == 0) return "error: unknown shutdown reason " + reason;
    SendShutdown(reason);
    return "ok";
  }
  if (cmd == "starting") {
    SendStarting();
    return "ok";
  }
  if (cmd == "jump") {
    if (words.size() != 1 || !number(words[0], &n)) return "error: usage: jump TICKS";
    JumpClock(n);
    return "ok";
  }
  if (cmd == "endstop") {
    // endstop PIN LEVEL | endstop PIN stepper OID <=|>= POSITION
    if (words.size() == 2 && pin_known(words[0]) && number(words[1], &n)) {
      SetEndstop(words[0], n != 0);
      return "ok";
    }
    long long oid = 0, pos = 0;
    if (words.size() == 5 && pin_known(words[0]) && words[1] == "stepper" && number(words[2], &oid) &&
        (words[3] == "<=" || words[3] == ">=") && number(words[4], &pos)) {
      BindEndstopToStepper(words[0], static_cast<int>(oid), pos, words[3] == "<=");
      return "ok";
    }
    return "error: usage: endstop PIN 0|1, or endstop PIN stepper OID <=|>= POSITION";
  }
  if (cmd == "probe" || cmd == "bed" || cmd == "gantry") return ControlProbe(cmd, words);
  if (cmd == "loadcell") return LoadCellControl(words);
  if (cmd == "adcchip") return AdcChipControl(words);
  if (cmd == "ldc1612") return Ldc1612Control(words);
  if (cmd == "adc") {
    if (words.size() != 2 || !pin_known(words[0]) || !number(words[1], &n) || n < 0) {
      return "error: usage: adc PIN VALUE";
    }
    // Limited before the value is narrowed to 32 bits, so a huge number cannot wrap to a small
    // one; SetAdcValue then cuts it to the board's own full scale.
    SetAdcValue(words[0], static_cast<std::uint32_t>(std::min<long long>(n, 65535)));
    return "ok";
  }
  if (cmd == "pulses") {
    if (words.size() != 2 || !pin_known(words[0]) || !number(words[1], &n) || n < 0) {
      return "error: usage: pulses PIN COUNT";
    }
    if (!AddPulses(words[0], static_cast<std::uint64_t>(n))) return "error: no counter on " + words[0];
    return "ok";
  }
  if (cmd == "query") {
    const std::string what = words.empty() ? "" : words[0];
    long long oid = 0;
    if (what == "clock" && words.size() == 1) return common::Sprintf("clock %d", Clock());
    if (what == "timing" && words.size() == 1) {
      const Timing t = GetTiming();
      // The two counts measure different things: late_wakeups is the board's thread waking after
      // an event was due, and late_commands is queued output changes whose clock had already
      // passed on arrival.
      return common::Sprintf("timing late_wakeups=%d worst_late_ms=%.0f late_commands=%d", t.late_wakeups,
                             t.worst_late * 1000, LateEvents());
    }
    if (what == "config" && words.size() == 1) {
      // What get_config would report now.
      std::lock_guard<std::mutex> lk(mu_);
      // The move count reads 0 until the configuration is finalised. The members are read
      // directly, hence the lock in this branch.
      return common::Sprintf("config is_config=%d crc=%d is_shutdown=%d move_count=%d", is_config_ ? 1 : 0,
                             config_crc_, shutdown_ ? 1 : 0, is_config_ ? options_.move_count : 0);
    }
    if (what == "shutdown" && words.size() == 1) {
      const std::string reason = ShutdownReason();
      return reason.empty() ? "shutdown 0" : "shutdown 1 " + reason;
    }
    if (what == "stepper" && words.size() == 2 && number(words[1], &oid)) {
      auto s = Stepper(static_cast<int>(oid));
      if (!s) return common::Sprintf("error: no stepper %d", oid);
      return common::Sprintf("stepper %d pos=%d queued=%d stopped=%d", oid, s->position, s->queued_moves,
                             s->stopped ? 1 : 0);
    }
    if (what == "trsync" && words.size() == 2 && number(words[1], &oid)) {
      auto t = Trsync(static_cast<int>(oid));
      if (!t) return common::Sprintf("error: no trsync %d", oid);
      return common::Sprintf("trsync %d can_trigger=%d trigger_reason=%d clock=%d", oid, t->can_trigger ? 1 : 0,
                             t->trigger_reason, t->trigger_clock);
    }
    if (what == "pin" && words.size() == 2) {
      auto o = Output(words[1]);
      if (!o) return "error: no output on " + words[1];
      return common::Sprintf("pin %s value=%d duty=%.3f", words[1], o->value, o->duty);
    }
    // Reached by unknown words and also by known ones with the wrong number of arguments, which
    // then end in the usage text.
    if (auto r = MakerQuery(words)) return *r;
    return "error: usage: query clock|timing|config|shutdown|stepper OID|trsync OID|pin PIN|powerloss|dravled|"
           "feeder ID|fram ADDR LEN";
  }
  if (cmd == "thermal") return ThermalControl(words);
  if (cmd == "resonance") return AccelControl(words);
  if (cmd == "ds18b20") return Ds18b20Control(words);
  if (cmd == "thermocouple") return ThermocoupleControl(words);
  if (cmd == "i2c") {
    std::lock_guard<std::mutex> lk(mu_);
    // This calls straight into the bus, which the event loop also works on, so the lock is taken
    // here.
    return bus_.I2cChips().Control(words);
  }
  if (cmd == "tmcspi") return TmcSpiControl(words);
  if (cmd == "xystall") return XyStallControl(words);
  if (cmd == "bltouch") return BLTouchControl(words);
  if (cmd == "effector") return EffectorControl(words);
  if (cmd == "neopixel") return LedControl(words);
  if (cmd == "hd44780") return LcdControl(words);
  if (cmd == "power" || cmd == "button" || cmd == "filament" || cmd == "encoder") {
    // The command word was split off above but is put back in front, because one handler serves
    // several commands and has to tell them apart.
    words.insert(words.begin(), cmd);
    return MakerControl(words);
  }
  if (cmd == "tmc" || cmd == "accel") {
    words.insert(words.begin(), cmd);
    std::lock_guard<std::mutex> lk(mu_);
    return bus_.Control(words);
  }
  // A blank line is no error and gets an empty answer.
  if (cmd.empty()) return "";
  return "error: unknown command " + cmd;
}

}  // namespace sim::mcu

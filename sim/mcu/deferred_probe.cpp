// The simulated board's deferred probe engine. The host loads tap transitions one ahead
// (next_begin, the Z travel and descend lists per Z slot, the travel lists of other
// steppers, the descend's expiry, next_commit); after "deferred_probe_start" the board
// runs them back to back without waiting for the host:
//   travel  the Z lift and the other steppers' travel, each list from the transition's
//           start, segments in list order;
//   tare    after the settle time, the mean of the next sample_count readings of the
//           analog trigger's sensor becomes its filter offset; a window wider than the
//           spread limit is reported and taken again (up to `retries` times);
//   descend the Z descend with the analog trigger armed; its trigger stops the Z
//           steppers and is the contact, reported once per Z slot with one clock.
//           The trigger's readings are watched: a trigger that never had any, or none
//           for three of its sample periods, ends the run with the trigger's sample
//           time-out error (the error reason plus 1).
// A descend that passes its expiry window (its last step when the window is 0) ends
// with reason 100; a transition needed but not committed ends the run with error 101
// (102 when it is incomplete or broke a limit); the final transition (a lift only) ends
// with "deferred_probe_done". A trigger before the descend took a step is a
// pre-trigger: reported, and the board waits for the host's recovery.
#include <algorithm>
#include <cmath>
#include <variant>

#include "sim/mcu/deferred_probe_internal.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

constexpr int kReasonExpire = 100;
constexpr int kReasonNextMissing = 101;
constexpr int kReasonIncomplete = 102;
// The analog trigger's code for readings that stopped coming, added to the error reason.
constexpr int kErrorSampleTimeout = 1;
// Sample periods without a reading after which a descend stops: the trigger is blind.
constexpr std::uint32_t kSampleWatchPeriods = 3;

}  // namespace

// The engine's steps, with the board's objects at hand (mu_ held throughout).
struct DeferredProbeRun {
  using Obj = SimMcu::DeferredProbeObj;
  using Transition = Obj::Transition;
  SimMcu& m;
  int oid;
  Obj& d;

  SimMcu::StepperObj* Stepper(int stepper_oid) {
    SimMcu::Object* o = m.Find(stepper_oid);
    return o != nullptr ? std::get_if<SimMcu::StepperObj>(&o->v) : nullptr;
  }
  SimMcu::TriggerAnalogObj* Trigger() {
    SimMcu::Object* o = m.Find(d.ta_oid);
    return o != nullptr ? std::get_if<SimMcu::TriggerAnalogObj>(&o->v) : nullptr;
  }
  std::uint64_t Ticks(std::uint64_t us) const {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(us) * m.options_.freq / 1e6));
  }

  Obj::Positions ZPositions(std::uint64_t clock) {
    Obj::Positions pos{};
    for (std::size_t i = 0; i < d.z_count; ++i) {
      if (auto* s = Stepper(d.z_oids[i])) {
        SimMcu::AdvanceStepper(*s, clock);
        pos[i] = s->position;
      }
    }
    return pos;
  }

  // Stops the steppers the engine drives where they stand at `clock`.
  void Halt(std::uint64_t clock, bool extras) {
    auto halt = [&](int stepper_oid) {
      if (auto* s = Stepper(stepper_oid)) {
        SimMcu::AdvanceStepper(*s, clock);
        s->moves.clear();
      }
    };
    for (std::size_t i = 0; i < d.z_count; ++i) halt(d.z_oids[i]);
    if (extras) {
      for (int so : d.current.extra_oids) {
        if (so >= 0) halt(so);
      }
    }
    Disarm();
  }
  SimMcu::SosFilterObj* Filter() {
    auto* t = Trigger();
    SimMcu::Object* o = t != nullptr ? m.Find(t->sos_oid) : nullptr;
    return o != nullptr ? std::get_if<SimMcu::SosFilterObj>(&o->v) : nullptr;
  }
  // Ends a descend: the trigger is disarmed and its filter gets back the offset the host
  // set, which the host keeps as sent and does not send again.
  void Disarm() {
    if (d.phase != Obj::Phase::kDescend) return;
    if (auto* t = Trigger(); t != nullptr && t->trsync_oid == d.trsync_oid) t->homing = false;
    if (auto* f = Filter(); f != nullptr && d.host_offset) f->offset = *d.host_offset;
    d.host_offset.reset();
  }
  void Stop(std::uint64_t clock) {
    Halt(clock, true);
    d.phase = Obj::Phase::kIdle;
    d.running = false;
  }

  void Error(int reason, std::uint64_t clock) {
    // A start that finds nothing to run leaves the steppers to the host.
    if (d.running) Stop(clock);
    d.error.count++;
    d.error.clock = clock;
    d.error.reason = reason;
    m.Respond("deferred_probe_error oid=%c clock=%u reason=%c",
              {Value(oid), Value(static_cast<std::uint32_t>(clock)), Value(reason)});
  }

  // The committed transition starts now, or the run ends for want of one.
  void StartNext(std::uint64_t clock) {
    if (!d.pending) {
      Error(d.loading ? kReasonIncomplete : kReasonNextMissing, clock);
      return;
    }
    Transition t = std::move(*d.pending);
    d.pending.reset();
    if (t.broken) {
      Error(kReasonIncomplete, clock);
      return;
    }
    if (t.repeatable) {
      d.repeat_source = t;
    } else {
      // A new point: its taps are counted afresh.
      d.repeat_source.reset();
      d.point_taps.clear();
      d.point_repeats = 0;
    }
    Begin(std::move(t), clock);
  }

  void Begin(Transition t, std::uint64_t clock) {
    d.current = std::move(t);
    d.running = true;
    d.total++;
    std::uint64_t end = clock;
    auto queue = [&](int stepper_oid, const Obj::StepList& list) {
      auto* s = list.given ? Stepper(stepper_oid) : nullptr;
      if (s == nullptr) return;
      SimMcu::AdvanceStepper(*s, clock);
      end = std::max(end, SimMcu::QueueStepSegments(*s, clock, list.dir, list.segments));
    };
    for (std::size_t i = 0; i < d.z_count; ++i) queue(d.z_oids[i], d.current.z_travel[i]);
    for (std::size_t i = 0; i < Obj::kMaxExtra; ++i) queue(d.current.extra_oids[i], d.current.extras[i]);
    d.phase = Obj::Phase::kTravel;
    d.event_clock = end;
    if (end == clock) EndTravel(clock);
  }

  void EndTravel(std::uint64_t clock) {
    if (d.current.final) {
      d.phase = Obj::Phase::kIdle;
      d.running = false;
      d.done++;
      d.finished.count++;
      d.finished.clock = clock;
      m.Respond("deferred_probe_done oid=%c", {Value(oid)});
      return;
    }
    if (d.tare_samples == 0) {
      Descend(clock);
      return;
    }
    d.phase = Obj::Phase::kTare;
    d.tare_try = 1;
    OpenTareWindow(clock + Ticks(d.tare_settle_us));
  }

  void OpenTareWindow(std::uint64_t from) {
    d.tare_from = from;
    d.tare_n = 0;
    d.tare_sum = 0;
  }

  void TareSample(std::int32_t raw, std::uint64_t clock) {
    if (clock < d.tare_from) return;
    if (d.tare_n == 0) d.tare_min = d.tare_max = raw;
    d.tare_n++;
    d.tare_sum += raw;
    d.tare_min = std::min(d.tare_min, raw);
    d.tare_max = std::max(d.tare_max, raw);
    if (d.tare_n < d.tare_samples) return;
    const auto spread = static_cast<std::uint32_t>(d.tare_max - d.tare_min);
    if (d.tare_spread_limit != 0 && spread > d.tare_spread_limit && d.tare_try <= d.tare_retries) {
      m.Respond("deferred_probe_tare_retry oid=%c clock=%u spread=%u tries=%c",
                {Value(oid), Value(static_cast<std::uint32_t>(clock)), Value(spread), Value(d.tare_try)});
      d.tare_try++;
      OpenTareWindow(clock + Ticks(d.tare_settle_us / 2));
      return;
    }
    // The last window counts even when it is still too wide: the host sees its spread.
    const auto counts =
        static_cast<std::int32_t>(std::llround(static_cast<double>(d.tare_sum) / static_cast<double>(d.tare_n)));
    if (auto* f = Filter()) {
      if (!d.host_offset) d.host_offset = f->offset;
      f->offset = -counts;
      f->take_offset = false;
      for (auto& s : f->sections) s.z0 = s.z1 = 0;
    }
    m.Respond("deferred_probe_tare oid=%c clock=%u counts=%i spread=%u tries=%c",
              {Value(oid), Value(static_cast<std::uint32_t>(clock)), Value(counts), Value(spread), Value(d.tare_try)});
    Descend(clock);
  }

  void Descend(std::uint64_t clock) {
    // A descend goes only where its trigger watches: a trigger that never had readings
    // does not start it, and readings that stop (before it or on the way) stop it.
    auto* trigger = Trigger();
    const std::uint64_t sample_ticks = trigger != nullptr ? trigger->sample_ticks : 0;
    if (trigger != nullptr && (sample_ticks == 0 || sample_ticks > UINT32_MAX)) {
      Error(d.error_reason + kErrorSampleTimeout, clock);
      return;
    }
    d.descend_from = ZPositions(clock);
    std::uint64_t end = clock;
    for (std::size_t i = 0; i < d.z_count; ++i) {
      const auto& list = d.current.z_descend[i];
      if (auto* s = Stepper(d.z_oids[i])) {
        end = std::max(end, SimMcu::QueueStepSegments(*s, clock, list.dir, list.segments));
      }
    }
    if (auto* t = trigger) {
      // The samples from the next one on decide; the one that ended the tare does not.
      t->homing = true;
      t->monitor_ticks = static_cast<std::uint32_t>(sample_ticks);
      t->monitor_max = kSampleWatchPeriods;
      t->trsync_oid = d.trsync_oid;
      t->trigger_reason = d.trigger_reason;
      t->error_reason = d.error_reason;
      t->home_clock = clock + 1;
      t->homing_clock = t->home_clock;
      t->peak = 0;
    }
    d.phase = Obj::Phase::kDescend;
    d.event_clock = d.current.expire_ticks != 0 ? clock + d.current.expire_ticks : end;
  }

  // The descend ended at `clock` for `reason` (the trigger's, or the expiry).
  void Contact(int reason, std::uint64_t clock) {
    Halt(clock, false);
    const Obj::Positions pos = ZPositions(clock);
    const bool real = reason == d.trigger_reason;
    if (real && pos == d.descend_from) {
      d.phase = Obj::Phase::kIdle;
      d.running = false;
      d.pre.count++;
      d.pre.clock = clock;
      m.Respond("deferred_probe_pre_trigger oid=%c clock=%u", {Value(oid), Value(static_cast<std::uint32_t>(clock))});
      return;
    }
    if (reason >= d.error_reason && reason < kReasonExpire) {
      Error(reason, clock);
      return;
    }
    const int wire_reason = real ? kReasonEndstopHit : reason;
    const int repeat = real && Repeats(pos) ? 1 : 0;
    d.done++;
    d.contact.count++;
    d.contact.clock = clock;
    d.contact.reason = wire_reason;
    d.contact.repeat = repeat;
    d.contact_pos = pos;
    for (std::size_t i = 0; i < d.z_count; ++i) {
      m.Respond("deferred_probe_contact oid=%c clock=%u reason=%c index=%c pos=%i repeat=%c",
                {Value(oid), Value(static_cast<std::uint32_t>(clock)), Value(wire_reason),
                 Value(static_cast<int>(i)), Value(static_cast<std::int32_t>(pos[i])), Value(repeat)});
    }
    if (!real) {
      Stop(clock);
    } else if (repeat != 0) {
      Begin(*d.repeat_source, clock);
    } else {
      StartNext(clock);
    }
  }

  // The transition being loaded; a load command without next_begin before it starts
  // one the board will refuse.
  Transition& Loading() {
    if (!d.loading) {
      d.loading.emplace();
      d.loading->broken = true;
    }
    return *d.loading;
  }

  // Whether the point's taps so far are farther apart than the tolerance and the
  // point may be tapped once more.
  bool Repeats(const Obj::Positions& pos) {
    if (d.taps_per_point < 2) return false;
    // Only the latest taps_per_point contacts count, so that is all the board keeps.
    while (d.point_taps.size() >= d.taps_per_point) d.point_taps.erase(d.point_taps.begin());
    d.point_taps.push_back(pos);
    if (d.point_taps.size() < d.taps_per_point || d.point_repeats >= d.max_repeats || !d.repeat_source) return false;
    for (std::size_t i = 0; i < d.z_count; ++i) {
      auto [lo, hi] = std::minmax_element(d.point_taps.begin(), d.point_taps.end(),
                                          [i](const Obj::Positions& a, const Obj::Positions& b) { return a[i] < b[i]; });
      if ((*hi)[i] - (*lo)[i] > static_cast<std::int64_t>(d.tolerance)) {
        d.point_repeats++;
        return true;
      }
    }
    return false;
  }
};

bool SimMcu::HandleDeferredProbeCommand(const std::string& name, const Params& p, std::uint64_t now) {
  if (name.rfind("deferred_probe_", 0) != 0 && name != "config_deferred_probe") return false;
  using Obj = DeferredProbeObj;
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  Object* obj = Find(oid);
  if (name == "config_deferred_probe") {
    Obj d;
    d.z_count = ParamU32(p, "z_count");
    if (d.z_count == 0 || d.z_count > Obj::kMaxZ) {
      EnterShutdown("deferred_probe z_count out of range", now);
      return true;
    }
    d.ta_oid = static_cast<int>(ParamInt(p, "ta_oid"));
    d.trsync_oid = static_cast<int>(ParamInt(p, "trsync_oid"));
    d.trigger_reason = static_cast<int>(ParamInt(p, "trigger_reason"));
    d.error_reason = static_cast<int>(ParamInt(p, "error_reason"));
    obj->v = std::move(d);
    return true;
  }
  auto* d = Need<Obj>(obj, now);
  if (d == nullptr) return true;
  DeferredProbeRun run{*this, oid, *d};
  const auto index = ParamU32(p, "index");
  const bool z_ok = index < d->z_count;
  if (name == "deferred_probe_add_z") {
    if (is_config_) {
      EnterShutdown("Already finalized", now);
    } else if (!z_ok) {
      EnterShutdown("deferred_probe z index out of range", now);
    } else {
      d->z_oids[index] = static_cast<int>(ParamInt(p, "stepper_oid"));
    }
  } else if (name == "deferred_probe_set_tare") {
    d->tare_samples = ParamU32(p, "sample_count");
    d->tare_settle_us = ParamU32(p, "settle_us");
    d->tare_spread_limit = ParamU32(p, "spread_limit");
    d->tare_retries = ParamU32(p, "retries");
  } else if (name == "deferred_probe_set_repeat") {
    d->taps_per_point = ParamU32(p, "taps_per_point");
    d->tolerance = ParamU32(p, "tolerance");
    d->max_repeats = ParamU32(p, "max_repeats");
  } else if (name == "deferred_probe_next_begin") {
    d->loading.emplace();
    d->loading->final = ParamInt(p, "final") != 0;
    d->loading->repeatable = ParamInt(p, "repeatable") != 0;
  } else if (name == "deferred_probe_next_z_travel" || name == "deferred_probe_next_z_descend" ||
             name == "deferred_probe_next_extra") {
    Obj::Transition& t = run.Loading();
    const bool extra = name == "deferred_probe_next_extra";
    if (extra) {
      const int so = static_cast<int>(ParamInt(p, "stepper_oid"));
      const bool is_z = std::find(d->z_oids.begin(), d->z_oids.end(), so) != d->z_oids.end();
      if (index >= Obj::kMaxExtra || run.Stepper(so) == nullptr || is_z) {
        t.broken = true;
      } else {
        t.extra_oids[index] = so;
        t.extras[index] = Obj::StepList{true, ParamInt(p, "dir") != 0, {}};
      }
    } else if (!z_ok) {
      t.broken = true;
    } else {
      auto& lists = name == "deferred_probe_next_z_travel" ? t.z_travel : t.z_descend;
      lists[index] = Obj::StepList{true, ParamInt(p, "dir") != 0, {}};
    }
  } else if (name == "deferred_probe_next_z_travel_move" || name == "deferred_probe_next_z_descend_move" ||
             name == "deferred_probe_next_extra_move") {
    Obj::Transition& t = run.Loading();
    Obj::StepList* list = nullptr;
    if (name == "deferred_probe_next_extra_move") {
      if (index < Obj::kMaxExtra) list = &t.extras[index];
    } else if (z_ok) {
      list = name == "deferred_probe_next_z_travel_move" ? &t.z_travel[index] : &t.z_descend[index];
    }
    if (list == nullptr || !list->given || list->segments.size() >= Obj::kMaxMoves) {
      t.broken = true;
    } else {
      list->segments.push_back(StepSegment{ParamU32(p, "interval"), ParamU32(p, "count"),
                                           static_cast<std::int32_t>(ParamInt(p, "add"))});
    }
  } else if (name == "deferred_probe_next_expire") {
    run.Loading().expire_ticks = ParamU32(p, "ticks");
  } else if (name == "deferred_probe_next_commit") {
    if (d->loading) {
      Obj::Transition t = std::move(*d->loading);
      d->loading.reset();
      // A tap needs a descend of every Z slot.
      for (std::size_t i = 0; i < d->z_count && !t.final; ++i) {
        if (!t.z_descend[i].given || t.z_descend[i].segments.empty()) t.broken = true;
      }
      if (d->pending) {
        // Only one transition waits ahead of the running one.
        d->pending->broken = true;
      } else {
        d->pending = std::move(t);
      }
    }
  } else if (name == "deferred_probe_next_discard") {
    d->loading.reset();
    d->pending.reset();
  } else if (name == "deferred_probe_start") {
    if (!d->running) {
      d->done = 0;
      d->total = 0;
      d->point_taps.clear();
      d->point_repeats = 0;
      d->repeat_source.reset();
      run.StartNext(now);
    }
  } else if (name == "deferred_probe_cancel") {
    // An idle engine leaves the steppers alone: the host may be moving them itself.
    if (d->running) run.Stop(now);
    d->loading.reset();
    d->pending.reset();
  } else if (name == "deferred_probe_query") {
    Respond("deferred_probe_state oid=%c state=%c phase=%c done=%c total=%c",
            {Value(oid), Value(d->running ? 1 : 0), Value(static_cast<int>(d->phase)), Value(d->done),
             Value(d->total)});
  } else if (name == "deferred_probe_latch") {
    auto u32 = [](std::uint64_t c) { return Value(static_cast<std::uint32_t>(c)); };
    Respond("deferred_probe_latched oid=%c state=%c phase=%c done=%c total=%c contact_count=%hu "
            "contact_clock=%u contact_reason=%c contact_repeat=%c error_count=%hu error_reason=%c "
            "error_clock=%u pre_count=%hu pre_clock=%u done_count=%hu done_clock=%u",
            {Value(oid), Value(d->running ? 1 : 0), Value(static_cast<int>(d->phase)), Value(d->done),
             Value(d->total), Value(d->contact.count), u32(d->contact.clock), Value(d->contact.reason),
             Value(d->contact.repeat), Value(d->error.count), Value(d->error.reason), u32(d->error.clock),
             Value(d->pre.count), u32(d->pre.clock), Value(d->finished.count), u32(d->finished.clock)});
  } else if (name == "deferred_probe_contact_pos") {
    const std::int64_t pos = z_ok ? d->contact_pos[index] : 0;
    Respond("deferred_probe_contact_state oid=%c index=%c pos=%i",
            {Value(oid), Value(static_cast<int>(index)), Value(static_cast<std::int32_t>(pos))});
  } else {
    return false;
  }
  return true;
}

void SimMcu::AdvanceDeferredProbe(int oid, DeferredProbeObj& d, std::uint64_t clock) {
  DeferredProbeRun run{*this, oid, d};
  if (d.phase == DeferredProbeObj::Phase::kTravel) {
    run.EndTravel(clock);
  } else if (d.phase == DeferredProbeObj::Phase::kDescend) {
    run.Contact(kReasonExpire, clock);
  }
}

void SimMcu::DeferredProbeSample(int trigger_oid, std::int32_t raw, std::uint64_t clock) {
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    auto* d = std::get_if<DeferredProbeObj>(&objects_[i]->v);
    if (d == nullptr || d->ta_oid != trigger_oid || d->phase != DeferredProbeObj::Phase::kTare) continue;
    DeferredProbeRun{*this, static_cast<int>(i), *d}.TareSample(raw, clock);
  }
}

bool SimMcu::DeferredProbeTrigger(int trsync_oid, int reason, std::uint64_t clock) {
  for (std::size_t i = 0; i < objects_.size(); ++i) {
    auto* d = std::get_if<DeferredProbeObj>(&objects_[i]->v);
    if (d == nullptr || d->trsync_oid != trsync_oid || d->phase != DeferredProbeObj::Phase::kDescend) continue;
    DeferredProbeRun{*this, static_cast<int>(i), *d}.Contact(reason, clock);
    return true;
  }
  return false;
}

}  // namespace sim::mcu

// The simulated board's deferred retract engine. After "deferred_retract_arm" the
// loaded back-off runs on its steppers the moment the named trsync fires on an endstop
// (a trigger for another reason only disarms it), starting delay_ticks after the
// trigger; when its last step is taken the board reports "deferred_retract_done" with
// the arming's sequence number. Misuse shuts the board down, as firmware does.
#include <algorithm>
#include <variant>

#include "sim/mcu/deferred_retract_internal.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

// A stepper_count of 4 passes the check and 5 shuts the board down. The move limit is per stepper
// slot: the 96th segment is stored, the 97th is refused.
constexpr std::size_t kMaxSteppers = 4;
constexpr std::size_t kMaxMoves = 96;

}  // namespace

// Returns false for a name outside this command family, and true once a command was dealt with,
// which includes the paths that end in a shutdown.
bool SimMcu::HandleDeferredRetractCommand(const std::string& name, const Params& p, std::uint64_t now) {
  if (name.rfind("deferred_retract_", 0) != 0 && name != "config_deferred_retract") return false;
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  Object* obj = Find(oid);
  if (name == "config_deferred_retract") {
    const auto count = ParamU32(p, "stepper_count");
    if (count > kMaxSteppers) {
      EnterShutdown("deferred_retract stepper_count too large", now);
      return true;
    }
    DeferredRetractObj r;
    // Each slot starts at -1, meaning no stepper yet. The load list gets the same size, so one
    // index check covers both vectors.
    r.stepper_oids.assign(count, -1);
    r.loads.resize(count);
    obj->v = std::move(r);
    return true;
  }
  auto* r = Need<DeferredRetractObj>(obj, now);
  if (r == nullptr) return true;
  const auto index = ParamU32(p, "index");
  // Only add_stepper, load and move consult this; the other commands act on the whole engine.
  const bool index_ok = index < r->stepper_oids.size();
  if (name == "deferred_retract_add_stepper") {
    if (is_config_) {
      EnterShutdown("Already finalized", now);
    } else if (!index_ok) {
      EnterShutdown("deferred_retract stepper index out of range", now);
    } else {
      const int stepper = static_cast<int>(ParamInt(p, "stepper_oid"));
      // The search covers every slot, so naming a stepper again is refused even for the slot that
      // already holds it.
      if (std::find(r->stepper_oids.begin(), r->stepper_oids.end(), stepper) != r->stepper_oids.end()) {
        EnterShutdown("deferred_retract duplicate stepper", now);
      } else {
        r->stepper_oids[index] = stepper;
      }
    }
  } else if (name == "deferred_retract_reset") {
    if (r->busy) {
      EnterShutdown("deferred_retract busy", now);
    } else {
      r->armed = false;
      // Clears the directions and segments but keeps the slot-to-stepper assignment, so steppers
      // need not be added again.
      for (auto& l : r->loads) l = DeferredRetractObj::Load{};
    }
  } else if (name == "deferred_retract_load" || name == "deferred_retract_move") {
    if (r->armed) {
      EnterShutdown("deferred_retract already armed", now);
    } else if (r->busy) {
      EnterShutdown("deferred_retract busy", now);
    } else if (!index_ok) {
      EnterShutdown("deferred_retract stepper index out of range", now);
    } else if (name == "deferred_retract_load") {
      // Starts the slot's list afresh: segments from an earlier load are dropped, and one
      // direction holds for all the moves that follow.
      r->loads[index] = DeferredRetractObj::Load{true, ParamU32(p, "dir") != 0, {}};
    } else if (r->loads[index].segments.size() >= kMaxMoves) {
      EnterShutdown("deferred_retract too many moves", now);
    } else {
      r->loads[index].segments.push_back(DeferredRetractObj::Segment{
          ParamU32(p, "interval"), ParamU32(p, "count"), static_cast<std::int32_t>(ParamInt(p, "add"))});
    }
  } else if (name == "deferred_retract_arm") {
    if (r->armed) {
      EnterShutdown("deferred_retract already armed", now);
    } else if (r->busy) {
      EnterShutdown("deferred_retract busy", now);
    } else {
      r->armed = true;
      r->trsync_oid = static_cast<int>(ParamInt(p, "trsync_oid"));
      r->delay_ticks = ParamU32(p, "delay_ticks");
      // Kept as 16 bits, so 65537 comes back as 1 in the reports.
      r->seq = static_cast<std::uint16_t>(ParamInt(p, "seq"));
      r->done = false;
      r->moved = false;
    }
  } else if (name == "deferred_retract_cancel") {
    // Touches only the armed flag. Once the trigger has queued the steps, busy stays set and the
    // queued moves are left alone.
    r->armed = false;
  } else if (name == "deferred_retract_query") {
    Respond("deferred_retract_state oid=%c armed=%c busy=%c done=%c moved=%c seq=%hu",
            {Value(oid), Value(r->armed ? 1 : 0), Value(r->busy ? 1 : 0), Value(r->done ? 1 : 0),
             Value(r->moved ? 1 : 0), Value(static_cast<std::uint32_t>(r->seq))});
  } else {
    return false;
  }
  return true;
}

// Goes through every engine, since several may be armed on the same trsync. The loads are not
// consumed, so a later arm can run the same back-off again.
void SimMcu::StartDeferredRetracts(int trsync_oid, int reason, std::uint64_t clock) {
  for (auto& o : objects_) {
    auto* r = std::get_if<DeferredRetractObj>(&o->v);
    if (r == nullptr || !r->armed || r->trsync_oid != trsync_oid) continue;
    // Cleared before the reason is looked at, so an arming is used up by its first trigger
    // whatever the reason.
    r->armed = false;
    if (reason != kReasonEndstopHit) continue;
    const std::uint64_t start = clock + r->delay_ticks;
    // With nothing to run, the done clock stays at the start, delay_ticks after the trigger.
    std::uint64_t last = start;
    bool moved = false;
    for (std::size_t i = 0; i < r->loads.size(); ++i) {
      const auto& load = r->loads[i];
      Object* sobj = load.loaded ? Find(r->stepper_oids[i]) : nullptr;
      auto* s = sobj != nullptr ? std::get_if<StepperObj>(&sobj->v) : nullptr;
      if (s == nullptr) continue;
      const std::uint64_t end = QueueStepSegments(*s, start, load.dir, load.segments);
      moved = moved || std::any_of(load.segments.begin(), load.segments.end(),
                                   [](const StepSegment& seg) { return seg.count != 0; });
      last = std::max(last, end);
    }
    // Set even if no stepper moves. Until FinishDeferredRetract clears it, reset, load, move and
    // arm all shut the board down.
    r->busy = true;
    r->moved = moved;
    // The steppers run side by side, so the back-off ends with the slowest of them.
    r->done_clock = last;
  }
}

// Appends the segments to the stepper's queue and returns the clock of the last step, or start
// itself if no segment has steps.
std::uint64_t SimMcu::QueueStepSegments(StepperObj& s, std::uint64_t start, bool dir,
                                        const std::vector<StepSegment>& segments) {
  // The segments follow each other as queued steps do: each first step one interval
  // after the previous step, in list order.
  std::uint64_t prev = start;
  for (const auto& seg : segments) {
    // An empty segment takes no time, and count - 1 below relies on at least one step.
    if (seg.count == 0) continue;
    StepperObj::Move m;
    m.next_clock = prev + seg.interval;
    m.interval = seg.interval;
    m.left = seg.count;
    m.add = seg.add;
    m.dir = dir;
    const std::int64_t n = seg.count - 1;
    // Sums the remaining n intervals, each longer than the one before by add. With start 1000,
    // interval 100, count 3 and add 10, the steps fall at 1100, 1210 and 1330: 1100 + 2 * 100 + 10
    // * 2 * 3 / 2.
    prev = m.next_clock +
           static_cast<std::uint64_t>(n * seg.interval + static_cast<std::int64_t>(seg.add) * n * (n + 1) / 2);
    s.moves.push_back(m);
  }
  return prev;
}

// Clearing busy lets the engine be loaded and armed again; done stays set for queries until the
// next arm.
void SimMcu::FinishDeferredRetract(int oid, DeferredRetractObj& r) {
  r.busy = false;
  r.done = true;
  Respond("deferred_retract_done oid=%c moved=%c seq=%hu",
          {Value(oid), Value(r.moved ? 1 : 0), Value(static_cast<std::uint32_t>(r.seq))});
}

}  // namespace sim::mcu

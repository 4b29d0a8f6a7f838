// The board's pulse counters: configuration, the periodic counter_state reports and
// the pulses a test feeds in.
#include <variant>

#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

// Any name other than config_counter is handled as a query, which needs an object already
// configured as a counter.
void SimMcu::HandleCounterCommand(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  if (name == "config_counter") {
    CounterObj c;
    auto it = p.find("pin");
    if (it != p.end() && it->second.IsText()) c.pin = it->second.Text();
    // The wire carries the byte; -1 (pull-down) arrives as 255.
    c.pull_up = static_cast<std::int8_t>(static_cast<std::uint8_t>(ParamInt(p, "pull_up")));
    // Configuring again replaces the whole object, so the count, the waiting pulses and the
    // schedule start over.
    obj->v = std::move(c);
    return;
  }
  auto* c = Need<CounterObj>(obj, now);
  if (c == nullptr) return;
  // A new query changes only the schedule: the count and the pulses already pending, with their
  // old poll clocks, carry over.
  c->poll_ticks = ParamU32(p, "poll_ticks");
  c->sample_ticks = ParamU32(p, "sample_ticks");
  c->first_poll = Extend32(ParamU32(p, "clock"));
  c->report_clock = c->first_poll;
  // Without a poll or report period the counter stays quiet.
  c->active = c->poll_ticks != 0 && c->sample_ticks != 0;
}

void SimMcu::ReportCounter(int oid, CounterObj& c, std::uint64_t clock) {
  while (!c.pending.empty() && c.pending.front().first <= clock) {
    // The sum wraps modulo 2^32: a count of 4294967295 plus 2 pulses becomes 1.
    c.count = static_cast<std::uint32_t>(c.count + c.pending.front().second);
    c.count_clock = c.pending.front().first;
    c.pending.pop_front();
  }
  // next_clock is one poll period ahead, while the next report is due after sample_ticks.
  Respond("counter_state oid=%c next_clock=%u count=%u count_clock=%u",
          {Value(oid), Value(static_cast<std::uint32_t>(clock + c.poll_ticks)), Value(c.count),
           Value(static_cast<std::uint32_t>(c.count_clock))});
  c.report_clock = clock + c.sample_ticks;
}

// Takes mu_ itself, so a caller must not already hold it. Every counter on the pin gets the
// pulses; false means none matched.
bool SimMcu::AddPulses(const std::string& pin, std::uint64_t pulses) {
  std::lock_guard<std::mutex> lk(mu_);
  const std::uint64_t now = NowClock();
  bool found = false;
  for (auto& obj : objects_) {
    auto* c = std::get_if<CounterObj>(&obj->v);
    if (c == nullptr || c->pin != pin) continue;
    found = true;
    if (c->active) {
      // With first_poll 1000 and poll_ticks 300, pulses added at 1450 wait for the poll at 1600,
      // and a report at 1500 leaves them out.
      c->pending.emplace_back(c->PollAt(now), pulses);
    } else {
      // An inactive counter has no polls to wait for, so the pulses count at once.
      c->count = static_cast<std::uint32_t>(c->count + pulses);
      c->count_clock = now;
    }
  }
  return found;
}

}  // namespace sim::mcu

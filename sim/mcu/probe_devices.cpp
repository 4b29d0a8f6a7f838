/*
 * Turns the recorded history of output pins into what a probe attached to them would do or
 * receive. For a BLTouch, pulse widths on the control pin become commands that move a small state
 * machine, and its state decides the sensor level. That history is replayed only when the level is
 * asked for or a console command needs it, each entry once. Effector trains are instead decoded
 * from the whole history on each request, with no state kept. The console commands take mu_
 * themselves, while BLTouchLevel takes no lock and is called here with mu_ held.
 */
#include "sim/mcu/probe_devices.h"

#include <cmath>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

namespace {

struct PulseCommand {
  const char* name;
  double width;
};
// Widths are in seconds. The closest two, 2.091 and 2.190 ms, are 99 us apart, more than twice the
// tolerance, so no pulse matches two entries and the order is free. A new entry must keep that
// distance.
constexpr PulseCommand kPulseCommands[] = {
    {"pin_down", 0.000650}, {"touch_mode", 0.001165}, {"pin_up", 0.001475},
    {"self_test", 0.001780}, {"reset", 0.002190}, {"set_5V_output_mode", 0.001988},
    {"set_OD_output_mode", 0.002091}, {"output_mode_store", 0.001884},
};
// Closer than any two commands are to each other.
constexpr double kPulseTolerance = 0.000040;

const char* StateName(BLTouchModel::State s) {
  switch (s) {
    case BLTouchModel::State::kStowed: return "stowed";
    case BLTouchModel::State::kDeployed: return "deployed";
    default: return "alarm";
  }
}

void Apply(BLTouchModel& m, const std::string& cmd) {
  // Counted before the state is looked at, so commands ignored in alarm show up in the query too.
  ++m.counts[cmd.empty() ? "unknown" : cmd];
  using State = BLTouchModel::State;
  if (cmd == "reset" || cmd == "pin_up") {
    // A reset clears the alarm; a stow does not.
    if (cmd == "pin_up" && m.state == State::kAlarm) return;
    // A stuck pin goes into alarm on a stow as well as on a reset, so a reset cannot clear the
    // alarm while `stuck` is set.
    m.state = m.stuck ? State::kAlarm : State::kStowed;
    m.touch_mode = false;
  } else if (cmd == "pin_down") {
    if (m.state == State::kAlarm) return;
    m.state = State::kDeployed;
    m.touch_mode = false;
  } else if (cmd == "touch_mode") {
    if (m.state != State::kAlarm) m.touch_mode = true;
  }
}

}  // namespace

// 1.480 ms is 5 us from pin_up and matches it; 1.000 ms matches nothing and gives an empty name,
// which Apply counts as unknown.
std::string BLTouchCommand(double high_seconds) {
  for (const auto& c : kPulseCommands) {
    if (std::abs(c.width - high_seconds) < kPulseTolerance) return c.name;
  }
  return "";
}

// A byte takes 14 bits of 1 ms: the header 0010, the high four bits, the inverse of the last of
// them, the low four bits and again the inverse of the last. 0xA5 is sent as 0010 1010 1 0101 0.
// `changes` must be in clock order.
std::vector<int> DecodeEffectorTrain(const std::vector<PinChange>& changes, int idle, double freq) {
  const double bit = 0.001 * freq;
  auto level_at = [&](double clock) {
    int level = idle;
    for (const auto& c : changes) {
      if (static_cast<double>(c.clock) > clock) break;
      level = c.value != 0 ? 1 : 0;
    }
    return level;
  };
  std::vector<int> bytes;
  std::size_t next = 0;
  while (next < changes.size()) {
    if ((changes[next].value != 0 ? 1 : 0) == idle) {
      ++next;
      continue;
    }
    // A train: the first active edge is its third bit.
    double t = static_cast<double>(changes[next].clock) - 2 * bit;
    for (;;) {
      int bits[14];
      // Sampling in the middle of each bit tolerates edges that are off by less than half a bit.
      // The XOR makes active 1 whichever level is idle.
      for (int k = 0; k < 14; ++k) bits[k] = level_at(t + (k + 0.5) * bit) ^ idle;
      if (bits[0] != 0 || bits[1] != 0 || bits[2] != 1 || bits[3] != 0) break;
      const int value = bits[4] << 7 | bits[5] << 6 | bits[6] << 5 | bits[7] << 4 | bits[9] << 3 | bits[10] << 2 |
                        bits[11] << 1 | bits[12];
      // A byte whose check bits fail is reported as -1, so later bytes keep their position.
      bytes.push_back(bits[8] == (bits[7] ^ 1) && bits[13] == (bits[12] ^ 1) ? value : -1);
      // Another byte may follow directly, so the header is tested again right behind this one.
      t += 14 * bit;
    }
    while (next < changes.size() && static_cast<double>(changes[next].clock) < t) ++next;
  }
  return bytes;
}

int SimMcu::BLTouchLevel(PinInput& in, std::uint64_t clock) {
  BLTouchModel& m = *in.bltouch;
  if (const Object* obj = FindOutputPin(m.control_pin)) {
    const OutPin& o = std::get<OutPin>(obj->v);
    // Only a change to a new nonzero width is a command; the same width counts again once the
    // output has been 0 in between.
    std::uint32_t last = m.seen > 0 ? o.history[m.seen - 1].value : 0;
    for (; m.seen < o.history.size() && o.history[m.seen].clock <= clock; ++m.seen) {
      const std::uint32_t v = o.history[m.seen].value;
      // History values are high times in clock ticks: at 16 MHz, 23600 ticks are 1.475 ms, a
      // pin_up.
      if (v != 0 && v != last) Apply(m, BLTouchCommand(static_cast<double>(v) / options_.freq));
      last = v;
    }
  }
  switch (m.state) {
    case BLTouchModel::State::kAlarm: return 1;
    case BLTouchModel::State::kStowed: return m.touch_mode ? 1 : 0;
    default: return in.probe ? ProbeInputLevel(*in.probe, clock) : 0;
  }
}

// "bltouch SENSOR CONTROL" puts a BLTouch behind a probe pin; "bltouch SENSOR
// alarm|stuck|ok|query" changes or reports it.
std::string SimMcu::BLTouchControl(const std::vector<std::string>& words) {
  const std::string usage = "error: usage: bltouch SENSOR CONTROL_PIN | bltouch SENSOR alarm|stuck|ok|query";
  if (words.size() != 2) return usage;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = inputs_.find(words[0]);
  const std::string& what = words[1];
  // Any other word is taken as the name of the control pin, and a fresh model replaces one already
  // there.
  if (what != "alarm" && what != "stuck" && what != "ok" && what != "query") {
    if (it == inputs_.end() || !it->second->probe) return "error: " + words[0] + " is not a probe pin";
    auto m = std::make_shared<BLTouchModel>();
    m->control_pin = what;
    it->second->bltouch = std::move(m);
    return "ok";
  }
  if (it == inputs_.end() || !it->second->bltouch) return "error: no bltouch on " + words[0];
  BLTouchModel& m = *it->second->bltouch;
  // Commands already sent count before the change.
  (void)BLTouchLevel(*it->second, NowClock());
  if (what == "alarm") m.state = BLTouchModel::State::kAlarm;
  // The state stays as it is until the next stow or reset raises the alarm. Likewise `ok` only
  // frees the pin; an alarm still needs a reset.
  if (what == "stuck") m.stuck = true;
  if (what == "ok") m.stuck = false;
  if (what != "query") return "ok";
  std::string out = common::Sprintf("bltouch %s state=%s touch=%d", words[0], StateName(m.state), m.touch_mode ? 1 : 0);
  for (const auto& [cmd, n] : m.counts) out += common::Sprintf(" %s=%d", cmd, n);
  return out;
}

// "effector PIN" answers "effector PIN bytes=B,B,..." for the trains sent on that
// digital output so far.
std::string SimMcu::EffectorControl(const std::vector<std::string>& words) {
  if (words.size() != 1) return "error: usage: effector PIN";
  std::lock_guard<std::mutex> lk(mu_);
  const Object* obj = FindOutputPin(words[0]);
  if (obj == nullptr) return "error: no output on " + words[0];
  const OutPin& o = std::get<OutPin>(obj->v);
  std::string list;
  // The pin's default level serves as idle, so inverted outputs decode too.
  for (int b : DecodeEffectorTrain(o.history, o.default_value != 0 ? 1 : 0, options_.freq)) {
    list += (list.empty() ? "" : ",") + std::to_string(b);
  }
  return "effector " + words[0] + " bytes=" + list;
}

}  // namespace sim::mcu

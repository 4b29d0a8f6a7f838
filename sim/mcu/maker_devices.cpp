// Dispatch, the event loop and the control lines of the maker's firmware objects, and
// the two objects that only keep what they were told: the status LED's effect engine
// and the filament feeder link. The power-loss detector, the filament sensor capture
// and the button scanning live in their own files.
#include "sim/mcu/maker_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

// The feeder's mode as its dump reports it.
std::uint32_t ModeNumber(const std::string& mode) {
  // The position in this table is the number reported, so "eject" gives 3. A mode that isn't
  // listed reads as 0, the same as "stop".
  static const char* const kModes[] = {"stop", "work", "work_no_check", "eject", "inject"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (mode == kModes[i]) return i;
  }
  return 0;
}

}  // namespace

// Each handler answers nullopt for a command that isn't its own, which passes it to the next one.
// An empty Replies means the command was taken and has nothing to answer. A handler that refuses a
// command also returns empty Replies, but puts the reason in `shutdown`, which HandleMakerCommand
// checks before it sends anything.
std::optional<MakerDevices::Replies> MakerDevices::Handle(const std::string& name, const Params& p, std::uint64_t now,
                                                          std::string* shutdown) {
  if (auto r = HandlePowerloss(name, p, now, shutdown)) return r;
  if (auto r = HandleFram(name, p)) return r;
  if (auto r = HandleStatusLed(name, p, shutdown)) return r;
  if (auto r = HandleEncoder(name, p, now, shutdown)) return r;
  if (auto r = HandleFeeder(name, p, shutdown)) return r;
  return HandleButtons(name, p, now, shutdown);
}

std::optional<MakerDevices::Replies> MakerDevices::HandleStatusLed(const std::string& name, const Params& p,
                                                                   std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_dravled") {
    // Configuring an oid again replaces the whole entry: the effect is empty again and the mapping
    // is back to 0, 1, 2.
    leds_[oid] = Dravled{{ParamText(p, "r_pin"), ParamText(p, "g_pin"), ParamText(p, "b_pin")}, {}, {0, 1, 2}};
    return Replies{};
  }
  // This must come before the oid lookup: a command meant for a later handler would otherwise end
  // in a shutdown, because its oid is not an LED.
  if (name != "dravled_set_effect" && name != "dravled_set_mapping") return std::nullopt;
  auto it = leds_.find(oid);
  if (it == leds_.end()) {
    *shutdown = "Invalid oid type";
    return Replies{};
  }
  if (name == "dravled_set_effect") {
    it->second.effect.clear();
    // The values are kept in this order, and Query prints them in the same order as its
    // comma-separated effect list.
    for (const char* f : {"effect", "transition_steps", "start_pos", "c0", "c1", "c2", "c3", "c4", "c5",
                          "duration_steps"}) {
      it->second.effect.push_back(ParamU32(p, f));
    }
  } else {
    it->second.map[0] = static_cast<int>(ParamInt(p, "map_r"));
    it->second.map[1] = static_cast<int>(ParamInt(p, "map_g"));
    it->second.map[2] = static_cast<int>(ParamInt(p, "map_b"));
  }
  return Replies{};
}

std::optional<MakerDevices::Replies> MakerDevices::HandleFeeder(const std::string& name, const Params& p,
                                                                std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "dravik_feeder_setup") {
    feeders_[oid] = Feeder{ParamU32(p, "id")};
    return Replies{};
  }
  // The prefix claims the whole family of names. One that matches no branch below, but has a known
  // oid, is accepted and changes nothing.
  const bool ours = name.starts_with("dravik_feeder_") || name == "feeder_send_work_no_check";
  if (!ours) return std::nullopt;
  auto it = feeders_.find(oid);
  if (it == feeders_.end()) {
    *shutdown = "Invalid oid type";
    return Replies{};
  }
  Feeder& f = it->second;
  const std::uint32_t value = ParamU32(p, "value");
  if (name == "dravik_feeder_dump_info") {
    // `len` counts the data words, data0 to data5. The mode travels as its number from ModeNumber,
    // so a feeder in "inject" reports 4 in data1.
    return Replies{Reply{"dravik_feeder_dumped_info oid=%c data0=%u data1=%u data2=%u data3=%u data4=%u data5=%u len=%u",
                         {Value(oid), Value(f.id), Value(ModeNumber(f.mode)),
                          Value(f.work_strength), Value(f.inject_strength), Value(f.length), Value(f.eject_speed),
                          Value(std::uint32_t{6})}}};
  }
  if (name == "dravik_feeder_set_inject_mode_strength") f.inject_strength = value;
  if (name == "dravik_feeder_set_max_work_strength") f.work_strength = value;
  if (name == "dravik_feeder_set_eject_speed") f.eject_speed = value;
  // Eject and inject share `length`, so the later of the two commands overwrites it. The work and
  // stop modes leave it as it was, and a dump still reports it.
  if (name == "dravik_feeder_feeder_set_eject_mode") {
    f.mode = "eject";
    f.length = value;
  }
  if (name == "dravik_feeder_set_inject_mode") {
    f.mode = "inject";
    f.length = value;
  }
  if (name == "dravik_feeder_set_work_mode") f.mode = "work";
  if (name == "feeder_send_work_no_check") f.mode = "work_no_check";
  if (name == "dravik_feeder_set_stop_mode") f.mode = "stop";
  return Replies{};
}

// The earliest clock at which a button group or an encoder wants attention, or nullopt when
// neither has anything due. An encoder whose rest_ticks is 0 is not sampling, and its next_clock
// is ignored.
std::optional<std::uint64_t> MakerDevices::NextEvent() const {
  std::optional<std::uint64_t> next = NextButtonEvent();
  for (const auto& [oid, e] : encoders_) {
    if (e.rest_ticks != 0 && (!next || e.next_clock < *next)) next = e.next_clock;
  }
  return next;
}

// Catches up on everything due up to and including `now`, however late the call comes. Each pass
// picks the single earliest event, runs it at its own scheduled clock and moves it on. An encoder
// with rest_ticks 100 and next_clock 1000, advanced to 1250, is sampled at 1000, 1100 and 1200 and
// is next due at 1300.
MakerDevices::Replies MakerDevices::AdvanceTo(std::uint64_t now) {
  Replies out;
  AdvancePowerloss(now);
  // Samples and button polls in clock order; the lower oid first on equal clocks.
  for (;;) {
    std::optional<std::uint64_t> best;
    int best_oid = -1;
    bool is_encoder = false;
    for (auto& [oid, e] : encoders_) {
      if (e.rest_ticks != 0 && e.next_clock <= now && (!best || e.next_clock < *best)) {
        best = e.next_clock;
        best_oid = oid;
        is_encoder = true;
      }
    }
    for (auto& [oid, g] : buttons_) {
      // The strict comparison lets an encoder already chosen keep its turn over a button group due
      // at the same clock.
      if (g.scanning && g.next_poll <= now && (!best || g.next_poll < *best)) {
        best = g.next_poll;
        best_oid = oid;
        is_encoder = false;
      }
    }
    if (!best) break;
    if (is_encoder) {
      Encoder& e = encoders_[best_oid];
      out.push_back(EncoderSample(best_oid, e, *best));
      // Counted from the scheduled clock and not from `now`, so a late call does not shift the
      // sampling grid.
      e.next_clock += e.rest_ticks;
    } else {
      ButtonGroup& g = buttons_[best_oid];
      PollButtons(best_oid, g, *best, out);
      // At least one tick: with rest_ticks 0 the poll would stay due at the same clock and the
      // loop would never end.
      g.next_poll += std::max<std::uint32_t>(g.rest_ticks, 1);
    }
  }
  buttons_dirty_ = false;
  return out;
}

// Stops the periodic work but keeps the configured objects, so queries still report them. LEDs and
// feeders have nothing running to stop.
void MakerDevices::Shutdown() {
  for (auto& [oid, e] : encoders_) e.rest_ticks = 0;
  for (auto& [oid, g] : buttons_) g.scanning = false;
  for (auto& [oid, d] : powerloss_) d.started = false;
}

// Forgets the configured objects. A command for an earlier LED or feeder oid then asks for a
// shutdown until that oid is configured again.
void MakerDevices::Reset() {
  i2c_address_.clear();
  powerloss_.clear();
  leds_.clear();
  encoders_.clear();
  feeders_.clear();
  buttons_.clear();
  // The wheels are the outside world: they stay where the tests put them.
  for (auto& [pin, w] : wheels_) w.has_last = false;
}

std::string MakerDevices::Control(const std::vector<std::string>& words, std::uint64_t now) {
  if (words.empty()) return "error: empty control line";
  if (words[0] == "encoder") return ControlEncoder(words);
  if (words[0] == "button" || words[0] == "filament") return ControlSwitch(words, now);
  return "error: unknown command " + words[0];
}

// A question that isn't known here, or has the wrong number of words, gives nullopt. A known one
// that can't be answered gives a text starting with "error:".
std::optional<std::string> MakerDevices::Query(const std::vector<std::string>& words) const {
  const std::string what = words.empty() ? "" : words[0];
  if (what == "powerloss" && words.size() == 1) {
    std::string out;
    for (const auto& [oid, d] : powerloss_) {
      if (!out.empty()) out += "; ";
      // The reference prints as 0 until it is valid, whatever normal_adc holds by then.
      out += common::Sprintf("powerloss %d started=%d line=%d reference=%d detected=%d", oid, d.started ? 1 : 0,
                             d.current_line, d.reference_valid ? d.normal_adc : 0, d.detected ? 1 : 0);
    }
    return out.empty() ? "error: no powerloss detector" : out;
  }
  if (what == "dravled" && words.size() == 1) {
    if (leds_.empty()) return "error: no dravled";
    // The question names no oid, so only the first LED is reported.
    const Dravled& l = leds_.begin()->second;
    std::string effect;
    for (std::uint32_t v : l.effect) effect += (effect.empty() ? "" : ",") + std::to_string(v);
    return common::Sprintf("dravled effect=%s map=%d,%d,%d", effect.empty() ? "none" : effect, l.map[0], l.map[1],
                           l.map[2]);
  }
  if (what == "feeder" && words.size() == 2) {
    for (const auto& [oid, f] : feeders_) {
      // Matched by the id given at setup, not by oid, and as text: "07" does not find feeder 7.
      if (std::to_string(f.id) != words[1]) continue;
      return common::Sprintf("feeder %d mode=%s work_strength=%d inject_strength=%d length=%d eject_speed=%d", f.id,
                             f.mode, f.work_strength, f.inject_strength, f.length, f.eject_speed);
    }
    return "error: no feeder " + words[1];
  }
  if (what == "fram" && words.size() == 3) {
    char* end = nullptr;
    // Base 0 takes the notation from the prefix: 16 and 0x10 are the same address, while 010 is
    // octal and means 8.
    const unsigned long addr = std::strtoul(words[1].c_str(), &end, 0);
    const unsigned long len = std::strtoul(words[2].c_str(), &end, 0);
    if (addr + len > kFramSize) return "error: outside the FRAM";
    std::string hex;
    for (std::uint8_t b : ReadFram(addr, len)) {
      char buf[4];
      // Two digits for each byte, so 10 becomes "0a" and the answer has twice `len` digits.
      std::snprintf(buf, sizeof buf, "%02x", b);
      hex += buf;
    }
    return "fram " + hex;
  }
  return std::nullopt;
}

}  // namespace sim::mcu

// ---- The board's side ----------------------------------------------------------------

namespace sim::mcu {

// Gives the maker's objects their access to the board's pins, steppers and outputs through
// callbacks. The callbacks do not lock mu_ themselves: MakerControl and MakerQuery already hold it
// when they call into maker_, and a std::mutex must not be locked twice by one thread.
void SimMcu::InitMakerDevices() {
  maker_.SetFrequency(options_.freq);
  BoardAccess b;
  b.input_level = [this](const std::string& pin, int pull_up, std::uint64_t clock) {
    return InputLevel(pin, pull_up, clock);
  };
  // Creates the pin on first use and drops its binding and probe, so that the driven level is what
  // counts from then on. Any level other than 0 is stored as 1, with its clock.
  b.drive_input = [this](const std::string& pin, int level, std::uint64_t clock) {
    auto& in = inputs_[pin];
    if (!in) in = std::make_unique<PinInput>();
    in->bound = false;
    in->probe.reset();
    in->levels.emplace_back(clock, level ? 1 : 0);
  };
  b.adc_sample = [this](const std::string& pin, std::uint64_t clock) {
    auto it = inputs_.find(pin);
    std::uint32_t sample = it != inputs_.end() && it->second->has_adc ? it->second->adc : options_.default_adc;
    // A thermal reading for the pin takes precedence over both a set value and the default.
    if (auto thermal = ThermalSample(pin, clock)) sample = *thermal;
    return sample;
  };
  b.stepper_position = [this](const std::string& step_pin, std::uint64_t clock) -> std::optional<std::int64_t> {
    for (auto& obj : objects_) {
      auto* s = std::get_if<StepperObj>(&obj->v);
      if (s == nullptr || s->step_pin != step_pin) continue;
      // The stepper is brought up to `clock` first; otherwise the position would be that of the
      // last time it was advanced.
      AdvanceStepper(*s, clock);
      return s->position;
    }
    return std::nullopt;
  };
  b.set_output = [this](const std::string& pin, int level, std::uint64_t clock) {
    for (auto& obj : objects_) {
      auto* o = std::get_if<OutPin>(&obj->v);
      if (o == nullptr || o->pin != pin) continue;
      // Changes still queued are dropped, or one of them could later undo the level set here.
      o->queue.clear();
      const bool soft = o->kind == OutputState::Kind::kSoftPwm;
      const bool hard = o->kind == OutputState::Kind::kHardPwm;
      // Fully on depends on the kind of output: the whole cycle for soft PWM (1600 when
      // cycle_ticks is 1600), pwm_max for hard PWM, 1 for a plain pin.
      ApplyOutput(*o, clock, level == 0 ? 0 : soft ? o->cycle_ticks : hard ? o->pwm_max : 1);
    }
  };
  maker_.Attach(std::move(b));
}

// Returns false when no maker object knows the command. A shutdown reason takes the place of any
// replies, which are then not sent.
bool SimMcu::HandleMakerCommand(const std::string& name, const Params& p, std::uint64_t now) {
  std::string shutdown;
  auto replies = maker_.Handle(name, p, now, &shutdown);
  if (!replies) return false;
  if (!shutdown.empty()) {
    EnterShutdown(shutdown, now);
    return true;
  }
  for (auto& r : *replies) Respond(r.format, std::move(r.values));
  return true;
}

void SimMcu::AdvanceMaker(std::uint64_t now) {
  for (auto& r : maker_.AdvanceTo(now)) Respond(r.format, std::move(r.values));
}

// `words` must not be empty, since the first word is read straight away. A "power" line goes to
// PowerControl without that word and before mu_ is taken; the others run under the lock, with the
// clock read while it is held.
std::string SimMcu::MakerControl(const std::vector<std::string>& words) {
  if (words[0] == "power") return PowerControl(std::vector<std::string>(words.begin() + 1, words.end()));
  std::lock_guard<std::mutex> lk(mu_);
  return maker_.Control(words, NowClock());
}

std::optional<std::string> SimMcu::MakerQuery(const std::vector<std::string>& words) {
  std::lock_guard<std::mutex> lk(mu_);
  return maker_.Query(words);
}

}  // namespace sim::mcu

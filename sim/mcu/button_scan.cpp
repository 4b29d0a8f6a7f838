// Button groups: up to eight digital pins scanned every `rest_ticks` from the query's
// clock. Each scan whose levels differ from the previous one adds that state, one byte
// with bit p for the pin at position p as read, to the states the host has not
// acknowledged; the host applies the inversion itself. The first scan is compared with
// the levels of every switch released: high where the query's `invert` mask has the bit,
// low elsewhere, so an inverted switch that reads low at the start (pressed) is reported
// at once, and a group all released at the start reports nothing. They are reported at once, and again
// every `retransmit_count` scans until "buttons_ack" takes them; `ack_count` counts the
// acknowledged states modulo 256. At most 64 states wait; older ones are dropped as if
// acknowledged, so the host sees the gap.
//
// Test lines press and release the pins: a pressed button pulls its pin against the
// pull-up the host configured for it (low with a pull-up, high without one), as a
// switch to ground or to the supply does. A filament switch is pressed while filament
// is present.
#include <algorithm>

#include "sim/mcu/maker_devices.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

constexpr std::size_t kMaxUnacked = 64;

}  // namespace

std::optional<MakerDevices::Replies> MakerDevices::HandleButtons(const std::string& name, const Params& p,
                                                                 std::uint64_t now, std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_buttons") {
    ButtonGroup g;
    g.pins.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(ParamInt(p, "button_count"), 0, 8)));
    buttons_[oid] = std::move(g);
    return Replies{};
  }
  if (name != "buttons_add" && name != "buttons_query" && name != "buttons_ack") return std::nullopt;
  auto it = buttons_.find(oid);
  if (it == buttons_.end()) {
    *shutdown = "Invalid oid type";
    return Replies{};
  }
  ButtonGroup& g = it->second;
  if (name == "buttons_add") {
    const auto pos = static_cast<std::size_t>(ParamInt(p, "pos"));
    if (pos >= g.pins.size()) {
      *shutdown = "Set button past maximum button count";
      return Replies{};
    }
    // The wire carries the byte; a pull-down (-1) arrives as 255.
    g.pins[pos] = {ParamText(p, "pin"), static_cast<std::int8_t>(static_cast<std::uint8_t>(ParamInt(p, "pull_up")))};
  } else if (name == "buttons_query") {
    g.rest_ticks = static_cast<std::uint32_t>(ParamInt(p, "rest_ticks"));
    g.retransmit_count = static_cast<std::uint32_t>(ParamInt(p, "retransmit_count"));
    g.invert = p.contains("invert") ? static_cast<std::uint8_t>(ParamInt(p, "invert")) : 0;
    const auto clock32 = static_cast<std::uint32_t>(ParamInt(p, "clock"));
    const auto delta = static_cast<std::int32_t>(clock32 - static_cast<std::uint32_t>(now));
    g.next_poll = delta < 0 ? now : now + static_cast<std::uint64_t>(delta);
    g.scanning = g.rest_ticks != 0;
    g.has_last = true;
    // The levels of every configured switch released.
    g.last_state = static_cast<std::uint8_t>(g.invert & ((1u << g.pins.size()) - 1u));
    g.unacked.clear();
    g.polls_since_report = 0;
  } else {
    const auto count = static_cast<std::uint8_t>(ParamInt(p, "count"));
    const std::size_t drop = std::min<std::size_t>(count, g.unacked.size());
    g.unacked.erase(g.unacked.begin(), g.unacked.begin() + static_cast<long>(drop));
    g.ack_count = static_cast<std::uint8_t>(g.ack_count + count);
  }
  return Replies{};
}

std::optional<std::uint64_t> MakerDevices::NextButtonEvent() const {
  // Scans only matter while states wait for their acknowledgement or a test line has
  // just moved a pin; otherwise they are caught up whenever the board runs its events.
  std::optional<std::uint64_t> next;
  for (const auto& [oid, g] : buttons_) {
    if (!g.scanning || (g.unacked.empty() && !buttons_dirty_)) continue;
    if (!next || g.next_poll < *next) next = g.next_poll;
  }
  return next;
}

void MakerDevices::PollButtons(int oid, ButtonGroup& g, std::uint64_t clock, Replies& out) {
  std::uint8_t state = 0;
  for (std::size_t pos = 0; pos < g.pins.size(); ++pos) {
    const auto& [pin, pull_up] = g.pins[pos];
    if (!pin.empty() && board_.input_level && board_.input_level(pin, pull_up, clock) != 0) {
      state = static_cast<std::uint8_t>(state | (1u << pos));
    }
  }
  bool changed = false;
  if (!g.has_last || state != g.last_state) {
    g.last_state = state;
    g.has_last = true;
    g.unacked.push_back(state);
    if (g.unacked.size() > kMaxUnacked) {
      g.unacked.pop_front();
      ++g.ack_count;
    }
    changed = true;
  }
  ++g.polls_since_report;
  if (g.unacked.empty() || (!changed && g.polls_since_report < std::max<std::uint32_t>(g.retransmit_count, 1))) {
    return;
  }
  g.polls_since_report = 0;
  out.push_back(Reply{"buttons_state oid=%c ack_count=%c state=%*s",
                      {Value(oid), Value(g.ack_count), Value(Bytes(g.unacked.begin(), g.unacked.end()))}});
}

// "button PIN press|release", "filament PIN present|absent".
std::string MakerDevices::ControlSwitch(const std::vector<std::string>& words, std::uint64_t now) {
  const bool button = words[0] == "button";
  const std::string on = button ? "press" : "present", off = button ? "release" : "absent";
  if (words.size() != 3 || (words[2] != on && words[2] != off)) {
    return "error: usage: " + words[0] + " PIN " + on + "|" + off;
  }
  std::optional<int> pull_up;
  for (const auto& [oid, g] : buttons_) {
    for (const auto& [pin, pull] : g.pins) {
      if (pin == words[1]) pull_up = pull;
    }
  }
  if (!pull_up) return "error: no button on " + words[1];
  const int pressed_level = *pull_up > 0 ? 0 : 1;
  if (board_.drive_input) board_.drive_input(words[1], words[2] == on ? pressed_level : 1 - pressed_level, now);
  buttons_dirty_ = true;
  return "ok";
}

}  // namespace sim::mcu

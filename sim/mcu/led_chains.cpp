// The board's NeoPixel chains: each keeps the chain data the host wrote with
// neopixel_update and, at every neopixel_send, records the frame it would clock out so
// that tests can decode what the LEDs show ("neopixel OID" on the control socket).
#include <map>
#include <memory>
#include <cstdlib>
#include <vector>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

// Emulates the NeoPixel commands on a table keyed by oid: a config sizes a zeroed buffer, updates
// patch byte ranges in it, and a send copies the whole buffer to last_frame. LedControl prints
// last_frame and not data, so updated bytes stay out of its output until the next send, although
// the updates counter moves at once.
struct SimMcu::LedChains {
  struct Chain {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> last_frame;
    int frames = 0;
    int updates = 0;
  };
  std::map<int, Chain> chains;
};

bool SimMcu::HandleLedCommand(const std::string& name, const Params& p, std::uint64_t now) {
  if (name != "config_neopixel" && name != "neopixel_update" && name != "neopixel_send") return false;
  // Created by the first LED command, so LedControl has to allow for a null table.
  if (!led_chains_) led_chains_ = std::make_shared<LedChains>();
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_neopixel") {
    auto& c = led_chains_->chains[oid];
    // A repeated config also drops the old frame and both counters.
    c = {};
    c.data.assign(static_cast<std::size_t>(ParamInt(p, "data_size")), 0);
    return true;
  }
  auto it = led_chains_->chains.find(oid);
  if (it == led_chains_->chains.end()) {
    EnterShutdown("Invalid oid type", now);
    return true;
  }
  auto& c = it->second;
  if (name == "neopixel_update") {
    const std::size_t pos = static_cast<std::size_t>(ParamInt(p, "pos"));
    const auto d = p.find("data");
    if (d == p.end() || !d->second.IsBytes()) return true;
    const auto& bytes = d->second.ByteList();
    // The end itself is allowed: with data_size 6, three bytes at pos 3 fit, while at pos 4 they
    // shut the board down.
    if (pos + bytes.size() > c.data.size()) {
      EnterShutdown("neopixel_update out of range", now);
      return true;
    }
    std::copy(bytes.begin(), bytes.end(), c.data.begin() + static_cast<std::ptrdiff_t>(pos));
    c.updates++;
    return true;
  }
  // A copy, not a move: later partial updates build on the same data.
  c.last_frame = c.data;
  c.frames++;
  Respond("neopixel_result oid=%c success=%c", {Value(oid), Value(std::uint8_t{1})});
  return true;
}

std::string SimMcu::LedControl(const std::vector<std::string>& words) {
  std::lock_guard<std::mutex> lk(mu_);
  if (words.size() != 1) return "error: usage: neopixel OID";
  const int oid = std::atoi(words[0].c_str());
  if (!led_chains_ || !led_chains_->chains.count(oid)) return common::Sprintf("error: no neopixel %d", oid);
  const auto& c = led_chains_->chains.at(oid);
  std::string hex;
  for (std::uint8_t b : c.last_frame) hex += common::Sprintf("%02x", b);
  return common::Sprintf("neopixel %d frames=%d updates=%d data=%s", oid, c.frames, c.updates, hex);
}

}  // namespace sim::mcu

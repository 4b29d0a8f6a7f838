// The board's side of its SPI TMC drivers: a driver's diagnostic output as an input
// pin, stalling where a stepper reaches a stop, and the "tmcspi" control lines.
#include <cstdlib>

#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

int SimMcu::TmcStallLevel(const TmcStallBinding& b, int pull_up, std::uint64_t clock) {
  TmcSpiChip& chip = bus_.TmcSpi().Chip(b.cs_pin, b.position);
  Object* obj = Find(b.stepper_oid);
  auto* s = obj != nullptr ? std::get_if<StepperObj>(&obj->v) : nullptr;
  bool stalled = false;
  if (s != nullptr) {
    AdvanceStepper(*s, clock);
    stalled = b.at_or_below ? s->position <= b.stop : s->position >= b.stop;
  }
  chip.stalled = stalled;
  return chip.DiagLevel(b.diag, pull_up);
}

// "tmcspi stall CS POS PIN diag0|diag1 OID <=|>= STEPS" binds a diagnostic pin; the
// other lines go to the drivers themselves.
std::string SimMcu::TmcSpiControl(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "stall") {
    std::lock_guard<std::mutex> lk(mu_);
    return bus_.TmcSpi().Control(words);
  }
  const std::string usage = "error: usage: tmcspi stall CS POS PIN diag0|diag1 OID <=|>= STEPS";
  auto number = [](const std::string& s, long long* out) {
    char* end = nullptr;
    *out = std::strtoll(s.c_str(), &end, 0);
    return !s.empty() && end != nullptr && *end == '\0';
  };
  long long pos = 0, oid = 0, stop = 0;
  if (words.size() != 8 || !number(words[2], &pos) || pos < 1 || pos > 64 ||
      (words[4] != "diag0" && words[4] != "diag1") || !number(words[5], &oid) ||
      (words[6] != "<=" && words[6] != ">=") || !number(words[7], &stop)) {
    return usage;
  }
  TmcStallBinding b;
  b.cs_pin = words[1];
  b.position = static_cast<int>(pos);
  b.diag = words[4] == "diag0" ? 0 : 1;
  b.stepper_oid = static_cast<int>(oid);
  b.stop = stop;
  b.at_or_below = words[6] == "<=";
  std::lock_guard<std::mutex> lk(mu_);
  auto& in = inputs_[words[3]];
  if (!in) in = std::make_unique<PinInput>();
  in->bound = false;
  in->probe.reset();
  in->bltouch.reset();
  in->stall = b;
  return "ok";
}

}  // namespace sim::mcu

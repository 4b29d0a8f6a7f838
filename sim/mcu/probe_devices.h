// Probe devices of the simulated board that are driven through pins of their own: a
// BLTouch, whose sensor output follows the pulse commands it decodes from its control
// pin, and the decoding of a Smart Effector's programming train.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// The BLTouch behind a sensor pin. Commands are read from the control pin's changes: the
// high time of each new pulse names the command (the pin is a 50 Hz software PWM).
struct BLTouchModel {
  enum class State { kStowed, kDeployed, kAlarm };
  std::string control_pin;
  std::size_t seen = 0;  // changes of the control pin already decoded
  State state = State::kStowed;
  bool touch_mode = false;
  // A pin that cannot be raised: every stow ends in the alarm.
  bool stuck = false;
  std::map<std::string, int> counts;  // decoded commands
};

// The command named by a pulse of `high_seconds`; empty when none is that long.
std::string BLTouchCommand(double high_seconds);

// The bytes of the Smart Effector trains in a digital output's changes: 1 ms a bit, 14
// bits a byte (0 0 1 0, bits 7..4, the inverse of bit 4, bits 3..0, the inverse of bit
// 0), a train starting two idle bits before its first active edge. A frame whose check
// bits do not match decodes as -1.
std::vector<int> DecodeEffectorTrain(const std::vector<PinChange>& changes, int idle, double freq);

}  // namespace sim::mcu

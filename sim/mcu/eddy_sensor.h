// The LDC1612 eddy-current sensor on the simulated board: a chip behind the I2C bus
// (identifier and configuration registers, i2c_chips.cpp) whose resonant frequency
// follows the height of a bed probe's tip above the bed, plus a drift with the
// temperature of a thermal plant. While queried it streams one 32-bit big-endian
// conversion result per sample, and each sample also feeds the analog trigger
// attached to it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// The coil's frequency at a height h above the bed (0 below the bed surface) and a
// temperature t: base + span·e^(−h/decay) + drift·(t − ref_temp). The frequency rises as
// the coil nears the metal, and the drift is the same at every height, so a quadratic
// per calibrated height describes it exactly.
struct EddyModel {
  double base = 3.0e6;      // Hz far from the bed
  double span = 1.0e6;      // Hz added on the bed
  double decay = 1.5;       // mm
  double drift = -800;      // Hz per °C
  double ref_temp = 25;     // °C at which the drift is 0
  double ref_clock = 12e6;  // the chip's reference clock, Hz
  std::string probe_pin;    // the bed probe that gives the coil's position
  std::string temp_pin;     // the thermal plant's sensor pin; none: ref_temp

  double Frequency(double height, double temp) const {
    return base + span * std::exp(-std::fmax(height, 0.) / decay) + drift * (temp - ref_temp);
  }
};

struct SimMcu::Ldc1612Obj {
  int i2c_oid = -1;
  std::uint32_t rest_ticks = 0;  // 0: not streaming
  std::uint64_t next_clock = 0;
  std::vector<std::uint8_t> buffer;  // records not sent yet
  std::uint16_t sequence = 0;
  int trigger_oid = -1;
};

}  // namespace sim::mcu

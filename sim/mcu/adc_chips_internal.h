// The load-cell converter chips on the simulated board: HX711/HX717 on two pins, the
// ADS1220 and ADS131M02/M04 behind an SPI device, each streaming its readings as
// signed 32-bit records.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

struct AdcChip {
  enum class Kind { kHx71x, kAds1220, kAds131m0x };
  Kind kind = Kind::kHx71x;
  std::string pin;  // the pin whose force model (`loadcell PIN`) the chip reads
  int spi_oid = -1;
  int gain_channel = 0;
  int channel = 0, channels = 0;
  std::uint32_t rest_ticks = 0;  // 0: not streaming
  std::uint64_t next_clock = 0;  // the next sample
  std::vector<std::uint8_t> buffer;
  std::uint16_t sequence = 0;
  std::uint16_t overflows = 0;
  int trigger_oid = -1;
  // The chip's registers: the ADS1220's four bytes, the ADS131M0x's 16-bit words.
  std::array<std::uint8_t, 4> regs8 = {};
  std::map<int, std::uint16_t> regs16;
  std::uint16_t pending = 0;  // ADS131M0x: the word the next frame answers with
  bool converting = false;    // ADS1220: started by START/SYNC
  // A test's faults.
  std::uint32_t error_readings = 0;       // the next readings carry the board's error mark
  std::map<int, std::uint16_t> stuck;     // register bits that never take a one
  bool absent = false;                    // the chip does not answer (reads zeros)
};

struct SimMcu::AdcChipObj : AdcChip {};

}  // namespace sim::mcu

// The board's SPI temperature readers (MAX6675, MAX31855, MAX31856, MAX31865).
#pragma once

#include <cstdint>
#include <string>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// A reader the board runs: from its query clock on, one reading every rest_ticks of
// the chip behind its SPI device, reported with next_clock = the reading's clock +
// rest_ticks. A reading with a fault or outside min_value..max_value counts as
// invalid; max_invalid_count of them in a row shut the board down.
struct SimMcu::ThermocoupleObj {
  int spi_oid = 0;
  std::string type;
  bool active = false;
  std::uint64_t report_clock = 0;
  std::uint32_t rest_ticks = 0;
  std::uint32_t min_value = 0, max_value = 0;
  std::uint32_t max_invalid = 0;
  std::uint32_t invalid = 0;
};

// What the chip behind a chip select measures, set by a test; 25 °C until then.
struct SimMcu::ThermocoupleSensor {
  double temp = 25.;
  std::uint32_t fault = 0;
};

}  // namespace sim::mcu

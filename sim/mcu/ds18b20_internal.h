// The board's one-wire thermometers.
#pragma once

#include <cstdint>
#include <string>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

// A DS18B20 the board reads: from its query clock on, one reading every rest_ticks,
// reported with next_clock = the reading's clock + rest_ticks. A reading that fails
// (the sensor's fault code) or lies outside min_value..max_value counts as an error;
// max_error_count of them in a row shut the board down (0: never).
struct SimMcu::Ds18b20Obj {
  std::string serial;
  std::uint32_t max_error_count = 0;
  bool active = false;
  std::uint64_t report_clock = 0;
  std::uint32_t rest_ticks = 0;
  std::int32_t min_value = 0, max_value = 0;
  std::uint32_t errors = 0;  // failed readings in a row
};

// What a sensor on the bus measures, set by a test; a serial no test has set reads
// 25 °C.
struct SimMcu::Ds18b20Sensor {
  std::int32_t millidegrees = 25000;
  std::uint32_t fault = 0;
};

}  // namespace sim::mcu

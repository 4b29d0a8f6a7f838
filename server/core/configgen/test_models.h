// Models and helpers shared by the generator's tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::configgen::testing {

// The factory-built model of `type` with the given driver type, as the bootloader hook
// leaves it.
inline hwdata::Printer Model(hwdata::PrinterType type, std::uint8_t driver_type = 0) {
  hwdata::Printer p = hwdata::PrinterFactories().at(type)();
  p.DriverType = driver_type;
  return p;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The golden files of the factory models: type<N>_<driver kind>[_time_calculator].cfg.
inline std::string GoldenPath(hwdata::PrinterType type, std::uint8_t driver_type, bool time_calculator) {
  return std::string(CONFIGGEN_TESTDATA_DIR) + "/type" + std::to_string(type) +
         (driver_type == 1 ? "_tmc2130" : "_tmc2209") + (time_calculator ? "_time_calculator" : "") + ".cfg";
}

}  // namespace varnod::configgen::testing

// What one generation of the motion host's configuration reads besides the hardware
// model, handed down explicitly so that generations running at the same time (the
// launcher's and the print-time calculator's) share no state.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "server/core/storage/storage.h"

namespace varnod::configgen {

// The model cannot be turned into a configuration (unknown printer type, a main board or
// tool head the printer type does not support, a bad filament-control entry). The server
// cannot drive such a machine: the launcher ends it with the message.
inline constexpr common::ErrorKind kCannotConfigure{"configgen cannot configure"};

// The stepper-driver chip on the main board: UART drivers unless the model says SPI.
inline constexpr std::string_view kTmc2209 = "tmc2209";
inline constexpr std::string_view kTmc2130 = "tmc2130";

// Driver type 1 is the SPI chip; every other value is the UART chip.
constexpr std::string_view DriverKindOf(std::uint8_t driver_type) {
  return driver_type == 1 ? kTmc2130 : kTmc2209;
}

// Who reads the configuration. The motion host creates objects for the optical encoders
// only in its print-time-calculator mode, and a section that no object reads fails its
// configuration, so those sections go only into the calculator's text.
enum class ConfigTarget { kPrinter, kTimeCalculator };

struct Generation {
  std::string_view driver_kind = kTmc2209;
  // Where the tools' heater coefficients are stored.
  const storage::Storage& store;
  ConfigTarget target = ConfigTarget::kPrinter;
};

}  // namespace varnod::configgen

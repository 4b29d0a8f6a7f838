// What the SPI and I2C devices share inside the package.
#pragma once

#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::bus {

// The pin registry; the configuration error "Internal error: pins object has wrong
// type" for another object.
common::Result<pins::PrinterPins*> LookupPinsForConfig(configfile::Printer& printer);

// How a device's bus is configured: a hardware bus by name (`config_fmt` holds "%s"
// for it), a software bus in the rate form `config_fmt` or, when the firmware has
// `tick_command`, the form `config_fmt_tick` with "%d" for `tick_seconds` in
// microcontroller ticks.
struct BusCommand {
  bool needs_bus = false;
  std::string param;  // "spi_bus" or "i2c_bus"
  std::string bus;
  std::string config_fmt;
  std::string config_fmt_tick;
  const char* tick_command = nullptr;
  double tick_seconds = 0;
  const char* feature = nullptr;  // noted as missing when the tick form is not there
};
// The command to record; a resolution error is returned.
common::Result<std::string> BuildBusCommand(McuBackend& backend, const BusCommand& c);

}  // namespace zelto::extras::bus

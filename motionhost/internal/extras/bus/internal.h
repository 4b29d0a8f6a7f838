// What the SPI and I2C devices share inside the package.
#pragma once

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::bus {

// The pin registry; the configuration error "Internal error: pins object has wrong
// type" for another object.
common::Result<pins::PrinterPins*> LookupPinsForConfig(configfile::Printer& printer);

}  // namespace zelto::extras::bus

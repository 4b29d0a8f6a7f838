// Builds the hardware model of every supported printer type from its type and the
// hardware revisions its controller reports. All model data of the printers lives here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "server/core/hwdata/printer.h"

namespace varnod::hwdata {

using PrinterFactoryMethod = std::function<Printer()>;

// Printer type -> constructor of a new, independent model (without hardware revisions).
const std::map<PrinterType, PrinterFactoryMethod>& PrinterFactories();

// The model of `type` with the given revisions. A type that has no constructor panics
// with "invalid printer type!": the server cannot drive a machine it does not know.
Printer ConstructPrinterWithHardwareConfig(PrinterType type, std::uint8_t print_head_revision,
                                           std::uint8_t xy_revision, std::uint8_t bed_revision,
                                           std::uint8_t electronics_revision,
                                           std::uint8_t assembly_revision,
                                           std::uint8_t dryer_revision);

// Type 14, the one model whose data depends on a revision (the print head's).
Printer createVKM_PRO_21WithHardwareConfig(const HardwareConfig& revisions);

}  // namespace varnod::hwdata

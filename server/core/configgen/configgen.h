// The generator of the motion host's configuration file.
//
// PrinterToConfig turns the printer hardware model into the complete text the motion
// host reads: consecutive blocks of sections separated by the comment line "#-------"
// between two empty lines, no include directive, no G-code macro and no saved block. It
// writes no file; the launcher writes the text before every motion-host start, and the
// print-time calculator generates the same text when it cannot read that file.
//
// The text depends only on the model (its printer type, driver type, main board, first
// tool head, filament-control entries and chamber), on the heater coefficients stored
// for its tools, and on the target. The same inputs give the same bytes. Generation
// never writes the model and keeps no state, so several may run at once on one model.
#pragma once

#include <string>

#include "common/error.h"
#include "server/core/configgen/generation.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"

namespace varnod::configgen {

// The configuration of `printer`. The driver kind comes from its DriverType (1: SPI
// "tmc2130", anything else: UART "tmc2209"); under SPI every "tmc2209_" in the text,
// the X and Y drivers' virtual endstops, becomes "tmc2130_". The tools' heater
// coefficients are read from `store`.
//
// Errors (kind kCannotConfigure) name a machine the server cannot drive: printer type 17
// ("KMM will be available later"), a type without a recipe, a main board that does not
// talk over "Ethernet", a missing or unsupported tool head, and a bad filament-control
// entry. The launcher ends the server with the message; no text is produced.
common::Result<std::string> PrinterToConfig(const hwdata::Printer& printer, const storage::Storage& store,
                                            ConfigTarget target = ConfigTarget::kPrinter);

// Gives the model the names its configuration uses: on printer type 13 the first head's
// CAN UUID is fixed, which renames its tools. The launcher calls this once at start-up,
// before it generates and before any module copies the environment, so every holder of
// the model sees the same names; nothing else writes the model. Other types are left as
// they are. Fails when a type-13 model's first head is not a CAN head.
common::Status PrepareModelForConfig(hwdata::Printer& printer);

}  // namespace varnod::configgen

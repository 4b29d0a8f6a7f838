// The "board_pins" sections: names for the pins of a board's connectors (aliases) and
// connector positions that carry no usable signal (reservations), handed to the pin
// resolvers of the listed chips while the configuration is loaded. A pair
// "NAME=PIN" makes NAME an alias of PIN; a pair "NAME=<TEXT>" reserves NAME for the
// owner TEXT. The object itself keeps nothing.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::extras::board_pins {

class PrinterBoardAliases final : public configfile::PrinterObject {};

// Reads `mcu`, `aliases` and every `aliases_*` option; the first failure is returned
// and what was applied before it stays applied.
common::Result<std::shared_ptr<PrinterBoardAliases>> NewPrinterBoardAliases(const configfile::ConfigWrapper& config);

// Registers the module "board_pins" for "[board_pins]" and "[board_pins NAME]".
void Register();

}  // namespace zelto::extras::board_pins

// The "static_digital_output NAME" sections: microcontroller pins held at a fixed
// level (high, or low for an inverted pin) from the microcontroller's configuration
// on. No commands, no status.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::extras::static_digital_output {

class PrinterStaticDigitalOut final : public configfile::PrinterObject {};

// Books every pin of `pins` and records its "set_digital_out" command.
common::Result<std::shared_ptr<PrinterStaticDigitalOut>> New(const configfile::ConfigWrapper& config);

// Registers the module "static_digital_output" (named sections only).
void Register();

}  // namespace zelto::extras::static_digital_output

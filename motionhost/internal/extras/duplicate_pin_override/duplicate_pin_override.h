// The "[duplicate_pin_override]" section: pins that several sections may use at the
// same time. Every section set up after this one that asks for a listed pin gets the
// parameters of its first user instead of the "used multiple times" error. The
// object keeps nothing.
#pragma once

#include <memory>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::extras::duplicate_pin_override {

class PrinterDupPinOverride final : public configfile::PrinterObject {};

// Reads `pins`; the first entry the registry refuses stops the section (earlier
// entries keep their effect).
common::Result<std::shared_ptr<PrinterDupPinOverride>> New(const configfile::ConfigWrapper& config);

// Registers the module "duplicate_pin_override" (one-word section only).
void Register();

}  // namespace zelto::extras::duplicate_pin_override

// Further heaters: each [heater_generic NAME] section creates a heater without
// commands of its own, driven with SET_HEATER_TEMPERATURE HEATER=NAME and waited for
// with TEMPERATURE_WAIT. The printer object of the section is the Heater itself.
#pragma once

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::heater_generic {

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);

// Registers the module "heater_generic".
void Register();

}  // namespace zelto::heater_generic

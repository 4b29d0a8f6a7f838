// The pin objects a real microcontroller makes for its SetupPin: "digital_out",
// "pwm", "adc" and "endstop"; any other type is the pin error "pin type %s not
// supported on mcu". Called only while the configuration is being collected.
#pragma once

#include <string>

#include "common/error.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::mcu {

class MCU;

common::Result<pins::PinObjectPtr> NewMcuPinObject(MCU& mcu, const std::string& pin_type,
                                                   const pins::PinParams& params);

}  // namespace zelto::mcu

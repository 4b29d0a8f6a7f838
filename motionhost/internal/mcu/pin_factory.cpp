#include "motionhost/internal/mcu/pin_factory.h"

#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::mcu {

common::Result<pins::PinObjectPtr> NewMcuPinObject(MCU& mcu, const std::string& pin_type,
                                                   const pins::PinParams& params) {
  if (pin_type == "adc") return MCUADC::New(mcu, params);
  if (pin_type == "pwm") return MCUPWM::New(mcu, params);
  if (pin_type == "endstop") return MCUEndstop::New(mcu, params);
  if (pin_type == "digital_out") return MCUDigitalOut::New(mcu, params);
  return std::unexpected(pins::NewPinError("pin type %s not supported on mcu", pin_type));
}

}  // namespace zelto::mcu

// What the pin and output modules share: the look-ups of the pin registry and the
// G-code dispatch with their type checks, the microcontroller behind a pin object or a
// pin's chip, and the registration of a mux command whose handler lives only as long
// as its object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::output_common {

// The object "pins"; "Internal error: pins object has wrong type" for another object.
common::Result<pins::PrinterPins*> LookupPins(configfile::Printer& printer);
// The object "gcode"; "Internal error: gcode object has wrong type" for another object.
common::Result<gcode::GCodeDispatch*> LookupGcode(configfile::Printer& printer);

// The microcontroller a pin object names as its own (null when it names none or is no
// kind of pin the modules know).
mcu::MCU* McuOfPin(const pins::PinObject* pin);
// The chip of a looked-up pin as a microcontroller, or null.
mcu::MCU* McuOfChip(const pins::PinParams& params);

// Registers `cmd` keyed by `key`=`value`; the handler does nothing once `owner` is
// gone.
template <typename T>
common::Status RegisterMux(gcode::GCodeDispatch& gcode, const std::string& cmd, const std::string& key,
                           const std::string& value, const std::shared_ptr<T>& owner,
                           common::Status (T::*handler)(gcode::GCodeCommand&), const std::string& desc) {
  std::weak_ptr<T> weak = owner;
  return gcode.RegisterMuxCommand(
      cmd, key, value,
      [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
        auto self = weak.lock();
        if (!self) return common::Ok();
        return ((*self).*handler)(gcmd);
      },
      desc);
}

// Runs `build` of `owner` in the microcontroller's configuration phase, while the owner
// lives.
template <typename T>
void RegisterConfigCallback(mcu::MCU& mcu, const std::shared_ptr<T>& owner, common::Status (T::*build)()) {
  std::weak_ptr<T> weak = owner;
  mcu.RegisterConfigCallback([weak, build]() -> common::Status {
    auto self = weak.lock();
    return self ? ((*self).*build)() : common::Ok();
  });
}

// A module loader that builds the section's object with `make`.
template <typename F>
printer::LoadFunc Loader(F make) {
  return [make](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
    return TRY(make(config));
  };
}

// {"value": value}: the status of every output.
value::Value ValueStatus(double value);

// The second word of a section name ("servo arm" -> "arm"); empty for a one-word name.
std::string SectionSecondWord(const std::string& section);

}  // namespace zelto::extras::output_common

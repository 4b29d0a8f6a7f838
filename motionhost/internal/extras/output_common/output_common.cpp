/*
 * Type-checked look-ups and small helpers shared by the output modules. The look-ups return raw
 * pointers into objects the printer holds, and turn an object of the wrong type into a
 * configuration error instead of a null pointer.
 */
#include "motionhost/internal/extras/output_common/output_common.h"

#include <sstream>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::extras::output_common {

common::Result<pins::PrinterPins*> LookupPins(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("pins"));
  auto* pins = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (pins == nullptr) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  return pins;
}

common::Result<gcode::GCodeDispatch*> LookupGcode(configfile::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

// Tries the known pin classes in turn, and the first that matches answers. A null pin fails each
// cast and so gives null too.
mcu::MCU* McuOfPin(const pins::PinObject* pin) {
  if (auto* p = dynamic_cast<const mcu::PWMPin*>(pin)) return p->GetMcu();
  if (auto* d = dynamic_cast<const mcu::DigitalOutPin*>(pin)) return d->GetMcu();
  if (auto* a = dynamic_cast<const mcu::ADCPin*>(pin)) return a->GetMcu();
  if (auto* e = dynamic_cast<const mcu::Endstop*>(pin)) return e->GetMcu();
  return nullptr;
}

mcu::MCU* McuOfChip(const pins::PinParams& params) { return dynamic_cast<mcu::MCU*>(params.Chip); }

value::Value ValueStatus(double value) { return value::Value(value::Map{{"value", value}}); }

std::string SectionSecondWord(const std::string& section) {
  const std::vector<std::string> words = configfile::SectionWords(section);
  // Words after the second are dropped, so "servo arm left" and "servo arm right" both give "arm".
  return words.size() > 1 ? words[1] : std::string();
}

}  // namespace zelto::extras::output_common

// The pin registry (printer object "pins"): turns pin descriptions such as "^!mcu:PA1"
// into pin parameters, keeps the chips that provide pins, books every pin the
// configuration uses so that no pin is claimed twice by accident, and hands the
// creation of pin objects to the chip that owns the pin. Each chip also gets a pin
// resolver that knows its aliases and reserved pins and rewrites the pin names inside
// the configuration commands sent to the chip.
//
// Everything here runs on the reactor during configuration loading and connect; there
// is no lock.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/format.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::pins {

// Pin-description problems. The connect phase reports them like configuration errors.
inline constexpr common::ErrorKind kPinError{"PinError"};

common::Error NewPinErrorArgs(std::string_view format, std::span<const common::FmtArg> args);
template <typename... Args>
common::Error NewPinError(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return NewPinErrorArgs(format, {});
  } else {
    const common::FmtArg list[] = {common::FmtArg(args)...};
    return NewPinErrorArgs(format, std::span<const common::FmtArg>(list));
  }
}

// The base of every pin object a chip hands out (digital outputs, PWM outputs, analog
// inputs, endstops, and the pins of other chips). Callers reach the concrete type with
// dynamic_pointer_cast.
class PinObject {
 public:
  virtual ~PinObject() = default;
};
using PinObjectPtr = std::shared_ptr<PinObject>;

class Chip;

// A parsed pin description. Records handed out by LookupPin are shared: a shared
// booking returns the same record to every user.
struct PinParams {
  pins::Chip* Chip = nullptr;  // the chip that owns the pin; lives as long as the printer
  std::string ChipName;        // as written (trimmed); "mcu" when absent
  std::string Pin;             // as written (trimmed); case kept
  int Invert = 0;              // 1 when "!" was given
  int Pullup = 0;              // 1 for "^", -1 for "~", 0 for none
  value::Value ShareType;      // null for none; set by LookupPin on the first booking
};
using PinParamsPtr = std::shared_ptr<PinParams>;

// Something that provides pins: every microcontroller, and modules with pins of their
// own (an I/O expander, a virtual endstop, ...).
class Chip {
 public:
  virtual ~Chip() = default;
  virtual common::Result<PinObjectPtr> SetupPin(const std::string& pin_type, const PinParams& params) = 0;
};

// Aliases and reserved pins of one chip, and the rewriting of its command texts.
class PinResolver {
 public:
  // "Pin %s reserved for %s - can't reserve for %s" on a conflict; reserving again for
  // the same owner is accepted.
  common::Status ReservePin(const std::string& pin, const std::string& reserve_name);
  // Aliases always map to final pin names, also after chains of aliasing.
  common::Status AliasPin(const std::string& alias, const std::string& pin);
  // Replaces every "[ _]pin=NAME" by the pin NAME stands for; refuses reserved pins and
  // one pin named under two names (across all commands of this chip).
  common::Result<std::string> UpdateCommand(const std::string& cmd);

  bool ValidateAliases = true;

  const std::map<std::string, std::string>& Aliases() const { return aliases_; }
  const std::map<std::string, std::string>& Reserved() const { return reserved_; }

 private:
  std::map<std::string, std::string> reserved_;     // pin -> owner
  std::map<std::string, std::string> aliases_;      // alias -> final pin
  std::map<std::string, std::string> active_pins_;  // pin -> first name used
};

class PrinterPins : public configfile::PrinterObject {
 public:
  // Parses without booking.
  common::Result<PinParamsPtr> ParsePin(std::string_view pin_desc, bool can_invert, bool can_pullup) const;
  // Parses and books; a null share type means the pin may not be shared.
  common::Result<PinParamsPtr> LookupPin(std::string_view pin_desc, bool can_invert, bool can_pullup,
                                         const value::Value& share_type = {});
  // Books the pin (no share type) and asks its chip for the object.
  common::Result<PinObjectPtr> SetupPin(const std::string& pin_type, const std::string& pin_desc);
  // The chip must outlive the registry (chips are printer objects).
  common::Status RegisterChip(const std::string& chip_name, Chip* chip);
  common::Result<PinResolver*> GetPinResolver(const std::string& chip_name);
  common::Status AllowMultiUsePin(std::string_view pin_desc);
  void ResetPinSharing(const PinParams& params);

 private:
  std::map<std::string, Chip*> chips_;
  std::map<std::string, PinParamsPtr> active_pins_;  // "chip:pin" -> booked record
  std::map<std::string, std::unique_ptr<PinResolver>> pin_resolvers_;
  std::map<std::string, bool> allow_multi_use_pins_;
};

// Creates the "pins" object and adds it to the printer.
common::Status AddPrinterObjects(const configfile::ConfigWrapper& config);

}  // namespace zelto::pins

/*
 * Turns textual pin descriptions into shared booking records and rewrites pin names inside command
 * texts. ParsePin splits and checks a description without changing state; LookupPin adds the
 * booking in active_pins_, and SetupPin builds on both before it calls the chip. A chip must be
 * registered before its pins can be parsed, since the parser resolves the chip name in chips_.
 * RegisterChip also creates the chip's PinResolver, whose alias and reservation tables must be
 * filled before commands pass through UpdateCommand.
 */
#include "motionhost/internal/pins/pins.h"

#include <optional>
#include <string>
#include <utility>

#include "motionhost/internal/errors/errors.h"

namespace zelto::pins {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A pin name may hold neither marks, nor a chip separator, nor whitespace.
bool ValidPinName(std::string_view pin) {
  return pin.find_first_of("^~!:") == std::string_view::npos && pin.find_first_of(kSpace) == std::string_view::npos;
}

}  // namespace

common::Error NewPinErrorArgs(std::string_view format, std::span<const common::FmtArg> args) {
  return errors::NewArgs(kPinError, format, args);
}

common::Status PinResolver::ReservePin(const std::string& pin, const std::string& reserve_name) {
  if (auto it = reserved_.find(pin); it != reserved_.end() && it->second != reserve_name) {
    return common::Fail(NewPinError("Pin %s reserved for %s - can't reserve for %s", pin, it->second, reserve_name));
  }
  // UpdateCommand looks reservations up by the resolved name, so the pin has to be given here in
  // its final form, not as an alias.
  reserved_[pin] = reserve_name;
  return common::Ok();
}

common::Status PinResolver::AliasPin(const std::string& alias, const std::string& pin) {
  if (auto it = aliases_.find(alias); it != aliases_.end() && it->second != pin) {
    return common::Fail(NewPinError("Alias %s mapped to %s - can't alias to %s", alias, it->second, pin));
  }
  if (!ValidPinName(pin)) return common::Fail(NewPinError("Invalid pin alias '%s'\n", pin));
  std::string target = pin;
  // One lookup is enough because stored targets are already final: with A -> PC3 stored, aliasing
  // C to A stores PC3 for C.
  if (auto it = aliases_.find(pin); it != aliases_.end()) target = it->second;
  aliases_[alias] = target;
  // Earlier aliases may point at the name that has just become an alias. With A -> B stored,
  // adding B -> PC3 turns A into PC3 here, which keeps the single lookup above valid.
  for (auto& [name, existing] : aliases_) {
    if (existing == alias) existing = target;
  }
  return common::Ok();
}

common::Result<std::string> PinResolver::UpdateCommand(const std::string& cmd) {
  static constexpr std::string_view kKey = "pin=";
  std::string out;
  std::optional<common::Error> err;
  std::size_t copied = 0;
  // The bound keeps a blank and the whole key inside the text; a command ending in "pin=" still
  // matches, with an empty name.
  for (std::size_t m = 0; m + 1 + kKey.size() <= cmd.size();) {
    // A match is "[ _]pin=" followed by the run of characters up to the next blank.
    if ((cmd[m] != ' ' && cmd[m] != '_') || cmd.compare(m + 1, kKey.size(), kKey) != 0) {
      ++m;
      continue;
    }
    const std::size_t name_begin = m + 1 + kKey.size();
    std::size_t name_end = cmd.find(' ', name_begin);
    if (name_end == std::string::npos) name_end = cmd.size();
    const std::string name = cmd.substr(name_begin, name_end - name_begin);

    std::string id = name;
    if (auto it = aliases_.find(name); it != aliases_.end()) id = it->second;
    // Keyed by the resolved pin: with LED -> PA1, a first "pin=LED" records PA1 under LED and a
    // later "pin=PA1" is refused. With ValidateAliases off, the first name stays and no error
    // arises.
    if (auto it = active_pins_.find(id); it != active_pins_.end()) {
      if (it->second != name && ValidateAliases && !err) {
        err = NewPinError("pin %s is an alias for %s", name, it->second);
      }
    } else {
      active_pins_[id] = name;
    }
    if (auto it = reserved_.find(id); it != reserved_.end() && !err) {
      err = NewPinError("pin %s is reserved for %s", name, it->second);
    }
    out.append(cmd, copied, name_begin - copied);
    out += id;
    copied = name_end;
    m = name_end;
  }
  // Reported only after the whole scan, so pins named later in a refused command are recorded too.
  if (err) return common::Fail(*err);
  out.append(cmd, copied, std::string::npos);
  return out;
}

common::Result<PinParamsPtr> PrinterPins::ParsePin(std::string_view pin_desc, bool can_invert,
                                                   bool can_pullup) const {
  std::string_view d = Trim(pin_desc);
  int pullup = 0;
  int invert = 0;
  // A mark is taken off only when permitted and in this order, pull before invert; any other stays
  // in the text and fails the name check below. "^ ! PA1" with both allowed gives pullup 1, invert
  // 1 and "PA1".
  if (can_pullup && !d.empty() && (d.front() == '^' || d.front() == '~')) {
    pullup = d.front() == '^' ? 1 : -1;
    d = Trim(d.substr(1));
  }
  if (can_invert && !d.empty() && d.front() == '!') {
    invert = 1;
    d = Trim(d.substr(1));
  }
  std::string chip_name = "mcu";
  std::string_view pin = d;
  if (auto colon = d.find(':'); colon != std::string_view::npos) {
    chip_name = std::string(Trim(d.substr(0, colon)));
    pin = Trim(d.substr(colon + 1));
  }
  auto chip = chips_.find(chip_name);
  if (chip == chips_.end()) return common::Fail(NewPinError("Unknown pin chip name '%s'", chip_name));
  if (!ValidPinName(pin)) {
    std::string format;
    if (can_pullup) format += "[^~] ";
    if (can_invert) format += "[!] ";
    return common::Fail(NewPinError("Invalid pin description '%s'\nFormat is: %s[chip_name:] pin_name",
                                    std::string(pin_desc), format));
  }
  auto params = std::make_shared<PinParams>();
  params->Chip = chip->second;
  params->ChipName = chip_name;
  params->Pin = std::string(pin);
  params->Invert = invert;
  params->Pullup = pullup;
  return params;
}

common::Result<PinParamsPtr> PrinterPins::LookupPin(std::string_view pin_desc, bool can_invert, bool can_pullup,
                                                    const value::Value& share_type) {
  PinParamsPtr params = TRY(ParsePin(pin_desc, can_invert, can_pullup));
  // Built from the trimmed parts, so "PA1" and "mcu : PA1" share the key "mcu:PA1"; marks are left
  // out, so polarity is compared separately.
  const std::string key = params->ChipName + ":" + params->Pin;
  auto booked = active_pins_.find(key);
  if (booked == active_pins_.end()) {
    params->ShareType = share_type;
    active_pins_.emplace(key, params);
    return params;
  }
  const PinParamsPtr& first = booked->second;
  // A multi-use pin yields the first record as it is: the marks and share type of this call are
  // ignored.
  if (auto it = allow_multi_use_pins_.find(key); it != allow_multi_use_pins_.end() && it->second) return first;
  // The null test is needed because two null types compare equal, yet a null type must not share.
  if (share_type.IsNull() || !(share_type == first->ShareType)) {
    return common::Fail(NewPinError("pin %s used multiple times in config", params->Pin));
  }
  if (params->Invert != first->Invert || params->Pullup != first->Pullup) {
    return common::Fail(NewPinError("Shared pin %s must have same polarity", params->Pin));
  }
  return first;
}

common::Result<PinObjectPtr> PrinterPins::SetupPin(const std::string& pin_type, const std::string& pin_desc) {
  const bool can_invert = pin_type == "endstop" || pin_type == "digital_out" || pin_type == "pwm";
  const bool can_pullup = pin_type == "endstop";
  PinParamsPtr params = TRY(LookupPin(pin_desc, can_invert, can_pullup, value::Value()));
  // The pin stays booked even if the chip then returns an error.
  return params->Chip->SetupPin(pin_type, *params);
}

common::Status PrinterPins::RegisterChip(const std::string& chip_name, Chip* chip) {
  const std::string name(Trim(chip_name));
  if (chips_.contains(name)) return common::Fail(NewPinError("Duplicate chip name '%s'", name));
  chips_[name] = chip;
  pin_resolvers_[name] = std::make_unique<PinResolver>();
  return common::Ok();
}

common::Result<PinResolver*> PrinterPins::GetPinResolver(const std::string& chip_name) {
  auto it = pin_resolvers_.find(chip_name);
  if (it == pin_resolvers_.end()) return common::Fail(NewPinError("Unknown chip name '%s'", chip_name));
  return it->second.get();
}

common::Status PrinterPins::AllowMultiUsePin(std::string_view pin_desc) {
  PinParamsPtr params = TRY(ParsePin(pin_desc, false, false));
  allow_multi_use_pins_[params->ChipName + ":" + params->Pin] = true;
  return common::Ok();
}

// Drops the booking only: a multi-use mark stays, and holders of the record keep it alive.
void PrinterPins::ResetPinSharing(const PinParams& params) { active_pins_.erase(params.ChipName + ":" + params.Pin); }

common::Status AddPrinterObjects(const configfile::ConfigWrapper& config) {
  return config.GetPrinter()->AddObject("pins", std::make_shared<PrinterPins>());
}

}  // namespace zelto::pins

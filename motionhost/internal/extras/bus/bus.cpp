/*
 * Connects SPI and I2C devices to their microcontroller and prepares their configuration commands.
 * An MCU object is wrapped in adapters that pass calls on to the serial command wrappers, while a
 * chip that is a backend itself is used directly. BuildBusCommand then chooses the command text:
 * it resolves a hardware bus through ResolveBusName, which also reserves the pins, or picks the
 * variant the firmware knows. Errors travel back as results, except that a deprecation notice that
 * cannot be delivered is dropped silently.
 */
#include "motionhost/internal/extras/bus/bus.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bus/internal.h"

namespace zelto::extras::bus {

void CommandSenderAdapter::Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) {
  cmd_->Send(args, minclock, reqclock);
}

void CommandSenderAdapter::SendWaitAck(const Args& args, std::uint64_t minclock, std::uint64_t reqclock) {
  cmd_->SendWaitAck(args, minclock, reqclock);
}

common::Result<Params> CommandQuerierAdapter::Send(const Args& args, std::uint64_t minclock, std::uint64_t reqclock,
                                                   bool retry) {
  return cmd_->Send(args, minclock, reqclock, retry);
}

common::Result<Params> CommandQuerierAdapter::SendWithPreface(CommandSender& preface, const Args& preface_args,
                                                              const Args& args, std::uint64_t minclock,
                                                              std::uint64_t reqclock, bool retry) {
  // The query wrapper needs the concrete serial command, which only CommandSenderAdapter can give.
  // A preface must therefore come from an McuAdapter lookup, not from another CommandSender
  // implementation.
  auto* wrapped = dynamic_cast<CommandSenderAdapter*>(&preface);
  if (wrapped == nullptr) return common::Fail(errors::NewMCUError("Internal error: preface command has wrong type"));
  return cmd_->SendWithPreface(wrapped->Wrapped(), preface_args, args, minclock, reqclock, retry);
}

msgproto::Enumerations McuAdapter::GetEnumerations() const { return m_.GetEnumerations(); }

common::Result<std::shared_ptr<CommandSender>> McuAdapter::LookupCommand(std::string_view format, QueuePtr queue) {
  auto cmd = TRY(m_.LookupCommand(format, std::move(queue)));
  return std::shared_ptr<CommandSender>(std::make_shared<CommandSenderAdapter>(std::move(cmd)));
}

common::Result<std::shared_ptr<CommandQuerier>> McuAdapter::LookupQueryCommand(std::string_view format,
                                                                              std::string_view response, int oid,
                                                                              QueuePtr queue, bool is_async) {
  auto cmd = TRY(m_.LookupQueryCommand(format, response, oid, std::move(queue), is_async));
  return std::shared_ptr<CommandQuerier>(std::make_shared<CommandQuerierAdapter>(std::move(cmd)));
}

std::shared_ptr<CommandSender> McuAdapter::TryLookupCommand(std::string_view format) {
  auto cmd = m_.TryLookupCommand(format);
  // A missing command must stay null and not be wrapped: an adapter around nothing would be a
  // non-null pointer, and BuildBusCommand would choose the tick variant for firmware that lacks
  // it.
  if (!cmd) return nullptr;
  return std::make_shared<CommandSenderAdapter>(std::move(cmd));
}

// Each call on an MCU makes a new adapter holding only a reference, so the MCU must outlive it and
// two backends of one MCU have different addresses. A null chip fails both casts and ends in the
// pin error.
common::Result<Backend> BackendFromChip(pins::Chip* chip) {
  if (auto* m = dynamic_cast<mcu::MCU*>(chip)) return Backend{std::make_shared<McuAdapter>(*m), m};
  // The shared_ptr below is built from an empty one: it points to the chip but counts and deletes
  // nothing.
  if (auto* b = dynamic_cast<McuBackend*>(chip)) {
    // Chips are printer objects and outlive every device on them.
    return Backend{std::shared_ptr<McuBackend>(std::shared_ptr<McuBackend>(), b), nullptr};
  }
  return common::Fail(pins::NewPinError("Internal error: pin chip has wrong type"));
}

common::Result<Backend> BackendFromObject(const configfile::ObjectPtr& obj) {
  if (auto* m = dynamic_cast<mcu::MCU*>(obj.get())) return Backend{std::make_shared<McuAdapter>(*m), m};
  if (auto* b = dynamic_cast<McuBackend*>(obj.get())) {
    // Not owned: the object holds the device's callbacks, and outlives it as a printer
    // object.
    return Backend{std::shared_ptr<McuBackend>(std::shared_ptr<McuBackend>(), b), nullptr};
  }
  return common::Fail(pins::NewPinError("Internal error: mcu object has wrong type"));
}

common::Result<configfile::ObjectPtr> LookupPrinterMCU(configfile::Printer& printer, const std::string& name) {
  return printer.LookupObject(name == "mcu" ? name : "mcu " + name);
}

namespace {

// Empty pieces are dropped and blanks are kept: "PA1,,PA2," gives "PA1" and "PA2", while "PA1,
// PA2" gives " PA2" as the second piece. After a trailing comma `start` equals the size, and the
// loop runs once more without adding anything.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// `config_error` selects only the kind of the wrong-type error; a failed lookup is passed on as it
// came. The returned pointer owns nothing, so it is valid only while the printer keeps the pins
// object.
common::Result<pins::PrinterPins*> LookupPins(configfile::Printer& printer, bool config_error) {
  auto obj = TRY(printer.LookupObject("pins"));
  auto* pins = dynamic_cast<pins::PrinterPins*>(obj.get());
  if (pins != nullptr) return pins;
  constexpr const char* kMsg = "Internal error: pins object has wrong type";
  return common::Fail(config_error ? errors::NewConfigError(kMsg) : pins::NewPinError(kMsg));
}

}  // namespace

common::Result<msgproto::Value> ResolveBusName(BusMCU& mcu, const std::string& param, const std::string& configured) {
  const msgproto::Enumerations enums = mcu.GetEnumerations();
  auto it = enums.find(param);
  if (it == enums.end()) it = enums.find("bus");
  // A null table counts as a missing enumeration. The default is then the number 0 rather than a
  // name, and ToString later writes it as "0".
  if (it == enums.end() || !it->second) {
    if (!configured.empty()) return msgproto::Value(configured);
    return msgproto::Value(0);
  }
  const std::map<std::string, std::int32_t>& buses = *it->second;
  configfile::Printer* printer = mcu.GetPrinter();
  if (printer == nullptr) return common::Fail(pins::NewPinError("Internal error: pins object has wrong type"));
  pins::PrinterPins* pin_registry = TRY(LookupPins(*printer, false));
  const std::string mcu_name = mcu.GetName();
  std::string bus = configured;
  if (bus.empty()) {
    // The bus numbered 0 is the board's default; with several the first name wins.
    auto found = std::find_if(buses.begin(), buses.end(), [](const auto& e) { return e.second == 0; });
    if (found == buses.end()) return common::Fail(pins::NewPinError("Must specify %s on mcu '%s'", param, mcu_name));
    bus = found->first;
  }
  // Checked before any pin is reserved, so an unknown name leaves the pins untouched.
  if (!buses.contains(bus)) return common::Fail(pins::NewPinError("Unknown %s '%s'", param, bus));
  pins::PinResolver* resolver = TRY(pin_registry->GetPinResolver(mcu_name));
  const auto constants = mcu.GetConstants();
  // A bus without a pin constant is still accepted, with nothing reserved. Otherwise the first pin
  // that is refused ends the call, after the pins before it have gone to the resolver.
  if (auto c = constants.find("BUS_PINS_" + bus); c != constants.end()) {
    for (const std::string& pin : SplitComma(ToString(c->second))) RETURN_IF_ERROR(resolver->ReservePin(pin, bus));
  }
  return msgproto::Value(bus);
}

void DeprecateMcuCode(configfile::MCU& mcu, const std::string& feature) {
  // The status interface gives no access to the printer, so the object must also be a BusMCU;
  // McuAdapter is both.
  auto* bus_mcu = dynamic_cast<BusMCU*>(&mcu);
  if (bus_mcu == nullptr || bus_mcu->GetPrinter() == nullptr) return;
  auto obj = bus_mcu->GetPrinter()->LookupObject("configfile");
  if (!obj) return;
  if (auto* config = dynamic_cast<configfile::PrinterConfig*>(obj->get())) {
    config->DeprecateMCUCode(mcu, feature, std::nullopt);
  }
}

void ReportDeprecatedCode(McuBackend& backend, const std::string& feature) {
  if (DeprecateMcuCodeFn == nullptr) return;
  // A sideways cast, as McuBackend does not derive from configfile::MCU. A backend without that
  // interface gets no notice.
  if (auto* status = dynamic_cast<configfile::MCU*>(&backend)) DeprecateMcuCodeFn(*status, feature);
}

std::string ToString(const msgproto::Value& v) {
  if (v.IsNull()) return "";
  if (v.IsBytes()) return std::string(v.ByteList().begin(), v.ByteList().end());
  if (v.IsText()) return v.Text();
  return common::Sprintf("%v", v);
}

common::Result<std::optional<std::string>> GetStringOptional(const configfile::ConfigWrapper& config,
                                                             const std::string& option) {
  // Presence is checked first, so that nothing means only that the section lacks the option; a
  // failed read remains an error.
  if (!config.GetFileConfig().HasOption(config.GetName(), option)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(config.Get(option)));
}

std::string HexBytes(const Bytes& data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High digit first and leading zeros kept, so 0x05 becomes "05" and the text is always twice
    // as long as the data.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

common::Result<std::string> BuildBusCommand(McuBackend& backend, const BusCommand& c) {
  // A hardware bus takes precedence over the tick variant. Resolving it reserves pins, so this
  // call does more than build text.
  if (c.needs_bus) {
    const msgproto::Value bus = TRY(ResolveBusName(backend, c.param, c.bus));
    return msgproto::FormatPercent(c.config_fmt, {ToString(bus)});
  }
  // Without a tick format there is no newer variant to look for, and the plain command is returned
  // with no deprecation notice.
  if (c.config_fmt_tick.empty()) return c.config_fmt;
  // The lookup only tests whether the firmware knows the command. Its clock argument is in ticks,
  // so the seconds are converted with this backend's own frequency.
  if (backend.TryLookupCommand(c.tick_command)) return common::Sprintf(c.config_fmt_tick, backend.SecondsToClock(c.tick_seconds));
  ReportDeprecatedCode(backend, c.feature);
  return c.config_fmt;
}

// Shared by the SPI and I2C constructors.
common::Result<pins::PrinterPins*> LookupPinsForConfig(configfile::Printer& printer) {
  // Reports a pins object of the wrong type as a configuration error, where ResolveBusName reports
  // a pin error.
  return LookupPins(printer, true);
}

}  // namespace zelto::extras::bus

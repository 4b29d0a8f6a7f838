// Shared pieces of the MCU helpers (not part of the package's interface).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/value/value.h"

namespace zelto::mcu::detail {

// An event handler bound to the MCU without keeping it alive: a handler that outlives
// its MCU (a cycle whose configuration failed half-way) does nothing. A failure is
// raised, so that it ends the event for every later handler too.
configfile::EventHandler Bind(MCU& mcu, std::function<common::Status(MCU&)> fn);

// The text of a start argument, or empty text.
std::string StartArgText(const configfile::Printer& printer, const std::string& key);

// A dictionary value as a dynamic value (number texts become numbers).
value::Value ToDynamic(const msgproto::Value& v);

// The name "%T" prints for an object held by the registry.
std::string TypeName(const configfile::PrinterObject& obj);

}  // namespace zelto::mcu::detail

/*
 * Builds the simulated microcontroller for one configuration section and the pins that stand for
 * its hardware. The factory reads the connection options, registers the board as a pin chip and
 * hooks its configuration callbacks to the connect event; pins and homing moves then complete
 * without any link.
 */
#include "motionhost/internal/mcu/simulated.h"

#include <memory>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::mcu {

// Steppers are compared by address, so adding the same object twice keeps one entry.
void SimulatedEndstop::AddStepper(const StepperPtr& s) {
  for (const StepperPtr& have : steppers) {
    if (have.get() == s.get()) return;
  }
  steppers.push_back(s);
}

// The completion is finished before it is returned, so a caller waiting on it doesn't block.
reactor::CompletionPtr SimulatedEndstop::HomeStart(double, double, int, double, bool) {
  reactor::CompletionPtr c = mcu->GetPrinter()->GetReactor()->NewCompletion();
  c->Complete(value::Value(true));
  return c;
}

// The pin parameters are ignored, so inversion and pull-up have no effect here. An unknown type
// gets a plain pin instead of an error.
pins::PinObjectPtr NewSimulatedPin(MCU& mcu, const std::string& pin_type, const pins::PinParams&) {
  if (pin_type == "digital_out") return std::make_shared<SimulatedDigitalPin>(mcu);
  if (pin_type == "pwm") return std::make_shared<SimulatedPWMPin>(mcu);
  if (pin_type == "adc") return std::make_shared<SimulatedADCPin>(mcu);
  if (pin_type == "endstop") return std::make_shared<SimulatedEndstop>(mcu);
  return std::make_shared<SimulatedPin>(mcu);
}

common::Result<MCUPtr> NewSimulatedMCU(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) {
    return std::unexpected(errors::NewConfigError("Internal error: printer has wrong type"));
  }
  std::string name = config.GetName();
  // "mcu extra" becomes "extra", while a plain "mcu" keeps its name.
  if (name.size() > 3 && name.starts_with("mcu ")) {
    name = name.substr(4);
  }
  // Read so that a configuration written for real hardware passes the check for
  // unused options; the values mean nothing here.
  for (const char* option : {"serial", "udp_path", "baud", "restart_method", "canbus_uuid", "canbus_interface"}) {
    // The empty default lets a section omit any of these options.
    auto v = config.Get(option, configfile::Default(""));
    if (!v) return std::unexpected(v.error());
  }
  MCUPtr mcu = MCU::MakeSimulated(printer, name);
  auto pinsObj = printer->LookupObject("pins");
  if (!pinsObj) return std::unexpected(pinsObj.error());
  auto pinsReg = std::dynamic_pointer_cast<pins::PrinterPins>(*pinsObj);
  if (!pinsReg) {
    return std::unexpected(errors::NewMCUError("Internal error: pins object has wrong type"));
  }
  // Fails when the name is already taken, before the connect handler is registered.
  if (auto st = pinsReg->RegisterChip(name, mcu.get()); !st) {
    return std::unexpected(st.error());
  }
  // A weak pointer keeps the handler from extending the board's life; once the board is gone, the
  // event does nothing.
  std::weak_ptr<MCU> weak = mcu;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return value::Value();
    // Callbacks registered while these run are kept but not run.
    for (ConfigCallback& cb : self->TakeSimCallbacks()) {
      // The first failing callback ends the loop and becomes the result of the event.
      if (auto st = cb(); !st) return std::unexpected(st.error());
    }
    return value::Value();
  });
  return mcu;
}

}  // namespace zelto::mcu

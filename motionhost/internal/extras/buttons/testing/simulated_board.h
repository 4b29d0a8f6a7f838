// A module "test_board" for tests built from configuration text: its section adds the
// pin registry and a simulated microcontroller "mcu", whose pins buttons and sensors can
// then claim (its button groups are fed by the tests).
#pragma once

#include <memory>

#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::buttons::testing {

inline void RegisterSimulatedBoard() {
  printer::RegisterModule(
      "test_board",
      printer::Module{[](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                        auto* printer = dynamic_cast<printer::Printer*>(c.GetPrinter());
                        RETURN_IF_ERROR(pins::AddPrinterObjects(c));
                        auto mcu = mcu::MCU::MakeSimulated(printer, "mcu");
                        RETURN_IF_ERROR(printer->AddObject("mcu", mcu));
                        RETURN_IF_ERROR(printer->LookupAs<pins::PrinterPins>("pins")->RegisterChip("mcu", mcu.get()));
                        return configfile::ObjectPtr(std::make_shared<configfile::PrinterObject>());
                      },
                      nullptr});
}

// A module whose section adds `object` under `name` (a stand-in that the modules under
// test look up).
inline void RegisterObjectModule(const std::string& module, const std::string& name, configfile::ObjectPtr object) {
  printer::RegisterModule(module,
                          printer::Module{[name, object](const configfile::ConfigWrapper& c)
                                              -> common::Result<configfile::ObjectPtr> {
                                            RETURN_IF_ERROR(c.GetPrinter()->AddObject(name, object));
                                            return configfile::ObjectPtr(std::make_shared<configfile::PrinterObject>());
                                          },
                                          nullptr});
}

}  // namespace zelto::buttons::testing

// The printer object "query_adc": named analog inputs and the G-code command QUERY_ADC,
// which reports the last reading of one of them (optionally as the resistance behind
// a pull-up resistor) or lists the names. Analog temperature sensors register their
// pins under their owner's section name.
//
// Threads: registration and the command run on the reactor; a pin's GetLastValue is
// safe against its receive thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::query_adc {

class QueryADC final : public configfile::PrinterObject {
 public:
  // Registers QUERY_ADC.
  static common::Result<std::shared_ptr<QueryADC>> New(const configfile::ConfigWrapper& config);

  // A later registration under the same name replaces the earlier one.
  void RegisterADC(const std::string& name, pins::PinObjectPtr adc);
  common::Status CmdQueryADC(gcode::GCodeCommand& gcmd);

 private:
  explicit QueryADC(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  std::map<std::string, pins::PinObjectPtr> adc_;
};

// Registers the module "query_adc".
void Register();

}  // namespace zelto::query_adc

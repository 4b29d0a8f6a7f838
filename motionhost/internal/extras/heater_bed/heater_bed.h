// The bed heater: [heater_bed] creates the heater with G-code id "B" and the commands
// M140 (set the bed's target) and M190 (set it and wait until the control settles).
#pragma once

#include <memory>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::heater_bed {

class PrinterHeaterBed final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public statistics::StatsProvider {
 public:
  static common::Result<std::shared_ptr<PrinterHeaterBed>> New(const configfile::ConfigWrapper& config);

  const heaters::HeaterPtr& GetHeater() const { return heater_; }
  value::Value GetStatus(double eventtime) override { return heater_->GetStatus(eventtime); }
  std::pair<bool, std::string> Stats(double eventtime) override { return heater_->Stats(eventtime); }
  common::Status CmdM140(gcode::GCodeCommand& gcmd) { return SetBedTemperature(gcmd, false); }
  common::Status CmdM190(gcode::GCodeCommand& gcmd) { return SetBedTemperature(gcmd, true); }

 private:
  explicit PrinterHeaterBed(configfile::Printer* printer) : printer_(printer) {}
  common::Status SetBedTemperature(gcode::GCodeCommand& gcmd, bool wait);

  configfile::Printer* printer_;
  heaters::HeaterPtr heater_;
};

// Registers the module "heater_bed".
void Register();

}  // namespace zelto::heater_bed

#include "motionhost/internal/extras/heater_bed/heater_bed.h"

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::heater_bed {

common::Result<std::shared_ptr<PrinterHeaterBed>> PrinterHeaterBed::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterHeaterBed> bed(new PrinterHeaterBed(printer));
  auto heaters = TRY(heaters::LoadHeaters(config));
  bed->heater_ = TRY(heaters->SetupHeater(config, "B"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  PrinterHeaterBed* raw = bed.get();
  RETURN_IF_ERROR(gcode->RegisterCommand("M140", [raw](gcode::GCodeCommand& g) { return raw->CmdM140(g); }));
  RETURN_IF_ERROR(gcode->RegisterCommand("M190", [raw](gcode::GCodeCommand& g) { return raw->CmdM190(g); }));
  return bed;
}

common::Status PrinterHeaterBed::SetBedTemperature(gcode::GCodeCommand& gcmd, bool wait) {
  const double temp = TRY(gcmd.GetFloatDefault("S", 0.));
  auto heaters = std::dynamic_pointer_cast<heaters::PrinterHeaters>(TRY(printer_->LookupObject("heaters")));
  if (!heaters) return common::Fail(printer_->ConfigError("Internal error: heaters object has wrong type"));
  return heaters->SetTemperature(heater_, temp, wait);
}

void Register() {
  printer::RegisterModule(
      "heater_bed", printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                      return TRY(PrinterHeaterBed::New(config));
                                    },
                                    nullptr});
}

}  // namespace zelto::heater_bed

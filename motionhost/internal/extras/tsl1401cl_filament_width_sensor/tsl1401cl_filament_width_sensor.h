// The "tsl1401cl_filament_width_sensor" printer object: a TSL1401CL line-sensor module
// whose one analog output is proportional to the filament's width (5 mm at full scale).
// Each reading is queued with the extruder position at which that filament reaches the
// nozzle, 10 mm apart, and once a second the extrusion factor (M221) makes up for the
// width arriving there.
//
// Everything runs on the reactor (the analog reports are handed over to it).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/width_common.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::tsl1401cl_filament_width_sensor {

// A reading as its queries print it: whole numbers with one decimal ("2.0"), others
// with the fewest decimals that read back the same, never in exponent form.
std::string PyFloatStr(double v);

class FilamentWidthSensor final : public configfile::PrinterObject,
                                  public std::enable_shared_from_this<FilamentWidthSensor> {
 public:
  static common::Result<std::shared_ptr<FilamentWidthSensor>> New(const configfile::ConfigWrapper& config);

  // The input's reading (0 to 1), as its reports bring it.
  void AdcCallback(double value);
  double ADCReportTime() const { return 0.5; }
  // The extrusion-factor timer (public for tests); returns the next wake time.
  double ExtrudeFactorUpdateEvent(double eventtime);

 private:
  FilamentWidthSensor() = default;
  void HandleReady();
  common::Status CmdQueryFilamentWidth(gcode::GCodeCommand& gcmd);
  common::Status CmdClearFilamentArray(gcode::GCodeCommand& gcmd);
  common::Status CmdM406(gcode::GCodeCommand& gcmd);
  common::Status CmdM405(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::string pin_;
  double nominal_filament_dia_ = 0;
  double measurement_delay_ = 0;
  double measurement_max_difference_ = 0;
  double max_diameter_ = 0, min_diameter_ = 0;
  bool is_active_ = true;
  hall_filament_width_sensor::ReadingQueue filament_array_;
  double last_filament_width_reading_ = 0;
  std::shared_ptr<hall_filament_width_sensor::ToolheadPosition> toolhead_;
  std::shared_ptr<mcu::ADCPin> mcu_adc_;
  reactor::TimerPtr extrude_factor_update_timer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
};

// Registers the module "tsl1401cl_filament_width_sensor" (plain section only).
void Register();

}  // namespace zelto::extras::tsl1401cl_filament_width_sensor

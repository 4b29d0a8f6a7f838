// The "hall_filament_width_sensor" printer object: two Hall-effect analog inputs whose
// sum maps linearly to the filament's diameter through two calibration points. The
// smoothed diameter is queued with the extruder position at which that filament reaches
// the nozzle (`measurement_delay` downstream), and once a second the extrusion factor
// (M221) makes up for the diameter arriving there. A runout helper is told the filament
// is present while the diameter lies within its bounds.
//
// Everything runs on the reactor (the analog reports are handed over to it).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/filament_switch_sensor/runout_helper.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/width_common.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::hall_filament_width_sensor {

class HallFilamentWidthSensor final : public configfile::PrinterObject,
                                      public configfile::StatusProvider,
                                      public std::enable_shared_from_this<HallFilamentWidthSensor> {
 public:
  static common::Result<std::shared_ptr<HallFilamentWidthSensor>> New(const configfile::ConfigWrapper& config);

  // The helper's status with "Diameter", "Raw", "is_active" and
  // "flow_compensation_enabled".
  value::Value GetStatus(double eventtime) override;
  // The readings of the two inputs (0 to 1), as their reports bring them.
  void AdcCallback(double value);
  void Adc2Callback(double value);
  // The extrusion-factor timer (public for tests); returns the next wake time.
  double ExtrudeFactorUpdateEvent(double eventtime);
  double Diameter() const { return diameter_; }

 private:
  HallFilamentWidthSensor() = default;
  void HandleReady();
  double CalcDiameter(int r1, int r2);
  void UpdateFilamentArray(double extruder_pos);
  void SetRunoutSensorEnabled(bool enabled);
  bool IsFilamentPresent() const;
  void RunScript(const std::string& script);
  common::Status CmdQueryFilamentWidth(gcode::GCodeCommand& gcmd);
  common::Status CmdClearFilamentArray(gcode::GCodeCommand& gcmd);
  common::Status CmdM406(gcode::GCodeCommand& gcmd);
  common::Status CmdM405(gcode::GCodeCommand& gcmd);
  common::Status CmdGetRawValues(gcode::GCodeCommand& gcmd);
  common::Status CmdLogEnable(gcode::GCodeCommand& gcmd);
  common::Status CmdLogDisable(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::string pin1_, pin2_;
  double dia1_ = 1.5, dia2_ = 2.0;
  int raw_dia1_ = 9500, raw_dia2_ = 10500;
  double measurement_interval_mm_ = 10;
  double nominal_filament_dia_ = 0;
  double measurement_delay_ = 0;
  double measurement_max_difference_ = 0.2;
  double max_diameter_ = 0, min_diameter_ = 0;
  double diameter_ = 0;
  bool is_active_ = false;
  double runout_dia_min_ = 1.0, runout_dia_max_ = 0;
  bool is_log_ = false;
  bool enable_flow_compensation_ = true;
  bool use_current_dia_while_delay_ = false;
  bool sensor_disable_pending_ = false, flow_comp_disable_pending_ = false, array_clear_pending_ = false;
  ReadingQueue filament_array_;
  int last_filament_width_reading_ = 0, last_filament_width_reading2_ = 0;
  double first_extruder_update_position_ = 0;
  double filament_width_ = 0;
  std::shared_ptr<ToolheadPosition> toolhead_;
  std::shared_ptr<mcu::ADCPin> mcu_adc_, mcu_adc2_;
  reactor::TimerPtr extrude_factor_update_timer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<filament_switch_sensor::RunoutHelper> runout_helper_;
  bool runout_sensor_enabled_ = true;
  std::string runout_sensor_name_;
};

// Registers the module "hall_filament_width_sensor" (plain section only).
void Register();

}  // namespace zelto::extras::hall_filament_width_sensor

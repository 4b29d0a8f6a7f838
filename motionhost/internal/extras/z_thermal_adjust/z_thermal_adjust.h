// The "z_thermal_adjust" module: compensates the growth of the frame with temperature.
// A frame sensor's reading is smoothed; the difference between the smoothed temperature
// and a reference taken when Z is homed (or given by REF_TEMP), times a coefficient in mm
// per degree, is added to the Z of every G-code move below a height limit. The module is
// at the same time a temperature sensor of the printer and a move transform.
//
// Readings may arrive on a microcontroller's receive thread: the temperature state is
// guarded by a lock. Everything else runs on the reactor thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::z_thermal_adjust {

class ZThermalAdjuster final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public gcode_move::MoveTransform,
                               public heaters::TemperatureSensor,
                               public statistics::StatsProvider,
                               public std::enable_shared_from_this<ZThermalAdjuster> {
 public:
  static common::Result<std::shared_ptr<ZThermalAdjuster>> New(const configfile::ConfigWrapper& config);

  void TemperatureCallback(double read_time, double temp);
  std::pair<double, double> GetTemp(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) override;
  value::Value GetStatus(double eventtime) override;

  std::vector<double> CalcAdjust(const std::vector<double>& pos);
  std::vector<double> CalcUnadjust(const std::vector<double>& pos) const;
  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  common::Status Move(const std::vector<double>& newpos, double speed) override;

  common::Status CmdSetZThermalAdjust(gcode::GCodeCommand& gcmd);
  void HandleHomingMoveEnd(std::span<const value::Value> args);
  // Installs the transform; what fails is logged and leaves the module without one.
  void HandleConnect();
  bool Installed() const { return installed_; }
  double ZAdjustMM() const { return z_adjust_mm_; }

 private:
  ZThermalAdjuster() = default;
  double SmoothedTemp() const;

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  mutable std::mutex lock_;
  double temp_coeff_ = 0;
  double off_above_z_ = 99999999.0;
  double max_z_adjust_mm_ = 99999999.0;
  double inv_smooth_time_ = 0.5;
  double min_temp_ = 0, max_temp_ = 0;
  heaters::SensorPtr sensor_;
  // Guarded by lock_.
  double last_temp_ = 0;
  double measured_min_ = 0, measured_max_ = 0;
  bool have_reading_ = false;
  double smoothed_temp_ = 0;
  double last_temp_time_ = 0;
  // The state of the reactor thread.
  double ref_temperature_ = 0;
  bool ref_temp_override_ = false;
  // No adjustment is computed before a reference exists: 0 °C is none.
  bool has_reference_ = false;
  double z_adjust_mm_ = 0;
  double last_z_adjust_mm_ = 0;
  bool adjust_enable_ = true;
  bool installed_ = false;
  std::vector<double> last_position_{0, 0, 0, 0};
  gcode_move::MoveTransformPtr next_;
  homing::HomingToolHeadPtr toolhead_;
  std::weak_ptr<gcode_move::GCodeMove> gcode_move_;
  double z_step_dist_ = 0;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "z_thermal_adjust".
void Register();

}  // namespace zelto::z_thermal_adjust

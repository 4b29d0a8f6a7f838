// The temperature probe, the section "temperature_probe NAME": a temperature sensor at
// the coil of the eddy-current probe of the same NAME. It smooths the sensor's readings,
// is a temperature sensor of its own (TEMPERATURE_WAIT, status), gives the eddy probe
// its drift compensation, and runs the drift calibration: probing the bed at rising
// probe temperatures and sampling nine heights at each.
//
// Threads: readings arrive on the board's receive thread; `mu_` guards the smoothed
// values, and the automatic next sample is handed to the reactor. Everything else runs
// on the reactor.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/extras/temperature_probe/drift.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::extras::temperature_probe {

inline constexpr double kNoAutoTemp = 99999999.0;

class TemperatureProbe final : public configfile::PrinterObject,
                               public configfile::StatusProvider,
                               public statistics::StatsProvider,
                               public heaters::TemperatureSensor,
                               public std::enable_shared_from_this<TemperatureProbe> {
 public:
  static common::Result<std::shared_ptr<TemperatureProbe>> New(const configfile::ConfigWrapper& config);

  void TempCallback(double read_time, double temp);
  double Smoothed() const;
  std::pair<double, double> GetTemp(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) override;
  value::Value GetStatus(double eventtime) override;
  bool IsInCalibration() const { return in_calibration_; }
  const std::shared_ptr<EddyDriftCompensation>& DriftHelper() const { return cal_helper_; }

  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdNext(gcode::GCodeCommand& gcmd);
  common::Status CmdComplete(gcode::GCodeCommand& gcmd);
  // The result of one probe of the calibration (none: aborted).
  void ProbeFinalize(const std::optional<manual_probe::ProbeResult>& result);

 private:
  TemperatureProbe() = default;
  struct Speeds {
    double lift, probe, move;
  };
  common::Result<Speeds> GetSpeeds();
  common::Status MoveTo(std::optional<double> x, std::optional<double> y, std::optional<double> z, double speed);
  common::Status MoveToStart(double speed);
  common::Status StartProbe(gcode::GCodeCommand& gcmd);
  common::Status PrepareNextSample(double last_temp, double tool_zero_z);
  void FinalizeDriftCal(bool success, std::string msg = "");

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::string name_;
  std::optional<double> speed_;
  double horizontal_move_z_ = 2, resting_z_ = 0.4;
  std::optional<std::vector<double>> cal_pos_;
  std::optional<double> cal_bed_temp_, cal_extruder_temp_;
  double cal_extruder_z_ = 50;
  double inv_smooth_time_ = 0.5;
  double min_temp_ = -273.15, max_temp_ = 99999999.9;
  heaters::SensorPtr sensor_;
  mutable std::mutex mu_;
  double last_temp_read_time_ = 0;
  double smoothed_ = 0, measured_min_ = 99999999.0, measured_max_ = 0;
  bool auto_queued_ = false;
  std::string method_ = "manual";
  std::shared_ptr<EddyDriftCompensation> cal_helper_;
  double next_auto_temp_ = kNoAutoTemp;
  double target_temp_ = 0;
  int expected_count_ = 0, sample_count_ = 0;
  bool in_calibration_ = false;
  double step_ = 2;
  std::optional<double> last_zero_pos_;
  double total_expansion_ = 0;
  std::pair<double, double> start_pos_{0, 0};
};

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);
// Registers the module "temperature_probe".
void Register();

}  // namespace zelto::extras::temperature_probe

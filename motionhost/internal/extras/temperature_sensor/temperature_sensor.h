// Named temperature sensors: [temperature_sensor NAME] builds a sensor of any
// `sensor_type` without a heater, keeps its last reading and the lowest and highest
// non-zero readings, reports them as a status object, and makes the sensor a
// TEMPERATURE_WAIT target (and, with `gcode_id`, part of the M105 report).
//
// Threads: readings may arrive on a receive thread while the reactor reads the values;
// each value is an atomic of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/extras/statistics/statistics.h"

namespace zelto::temperature_sensor {

class PrinterSensorGeneric final : public configfile::PrinterObject,
                                   public configfile::StatusProvider,
                                   public statistics::StatsProvider,
                                   public heaters::TemperatureSensor {
 public:
  static common::Result<std::shared_ptr<PrinterSensorGeneric>> New(const configfile::ConfigWrapper& config);

  void TemperatureCallback(double read_time, double temp);
  std::pair<double, double> GetTemp(double) override { return {lastTemp_.load(), 0.}; }
  // Never active: a named sensor alone writes no statistics line.
  std::pair<bool, std::string> Stats(double eventtime) override;
  value::Value GetStatus(double eventtime) override;

 private:
  explicit PrinterSensorGeneric(std::string name) : name_(std::move(name)) {}

  std::string name_;
  heaters::SensorPtr sensor_;
  double minTemp_ = 0., maxTemp_ = 0.;
  std::atomic<double> lastTemp_{0.};
  std::atomic<double> measuredMin_{99999999.};
  std::atomic<double> measuredMax_{0.};
};

// Registers the module "temperature_sensor".
void Register();

}  // namespace zelto::temperature_sensor

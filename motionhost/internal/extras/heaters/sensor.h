// The contract between a temperature sensor and its owner (a heater, a named sensor, a
// temperature-controlled fan, or code of another subsystem), and the factories that
// build sensors by `sensor_type`.
//
// Threads: a sensor calls its owner's callback on a microcontroller's receive thread or
// on the reactor thread; the owner must not block in it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"

namespace zelto::heaters {

// (print time of the reading, temperature in °C).
using TemperatureCallback = std::function<void(double read_time, double temp)>;

class Sensor {
 public:
  virtual ~Sensor() = default;
  // The nominal time in seconds between two readings.
  virtual double GetReportTimeDelta() = 0;
  virtual void SetupCallback(TemperatureCallback callback) = 0;
  // The owner's range of valid temperatures; a sensor checks its readings against it
  // (an analog sensor through the microcontroller's range check).
  virtual void SetupMinMax(double min_temp, double max_temp) = 0;
};
using SensorPtr = std::shared_ptr<Sensor>;

// (temperature °C, resistance Ω) pairs.
using ResistanceSamples = std::vector<std::pair<double, double>>;

// The optional operation of a sensor whose resistance table can be replaced at run
// time (the extruder switches a nozzle between platinum sensor types with it).
class ResistanceSampleSensor {
 public:
  virtual ~ResistanceSampleSensor() = default;
  virtual common::Status SetResistanceSamples(const ResistanceSamples& samples) = 0;
};

// What the temperature commands read of a heater or sensor: (temperature, target); a
// sensor without a target answers 0 as the target.
class TemperatureSensor {
 public:
  virtual ~TemperatureSensor() = default;
  virtual std::pair<double, double> GetTemp(double eventtime) = 0;
};

// Builds a sensor from the section of the heater or sensor that names the type.
using SensorFactory = std::function<common::Result<SensorPtr>(const configfile::ConfigWrapper& config)>;

// Status temperatures: two decimals, an exact half going to the even digit.
double RoundTemp(double value);

}  // namespace zelto::heaters

// What a load cell needs of the converter that reads it (its sensor type), the
// process-wide registry of sensor types that the option `sensor_type` names, and the
// adapters that give every converter that face.
//
// A sensor type is a backend: the board's own converter "dlc" (extras/dravik_load_cell)
// and the chips read over pins or SPI, which offer the small chip face `SensorCore`.
// The load cell (the frontend) knows none of them; a new chip is one factory entry
// here wrapping its core in an adapter.
//
// The registry is written at program start and read when sections load; its lock
// makes both safe from any thread. Adapters hold only references; the wrapped object
// does its own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/value/value.h"

namespace zelto::load_cell {

namespace bulk_sensor = extras::bulk_sensor;

// The load cell's view of the board that samples the converter.
class SensorMcu {
 public:
  virtual ~SensorMcu() = default;
  virtual double EstimatedPrintTime(double eventtime) = 0;
  // The link writes to a file (debug output): no samples ever arrive.
  virtual bool IsFileOutput() = 0;
  // The board object itself, for those that configure it (the probe's trigger); null
  // when the view stands for something else.
  virtual mcu::MCU* Board() = 0;
};
// The view of a board object (which must outlive it).
std::shared_ptr<SensorMcu> ViewOf(mcu::MCU& board);

// The sample message every sensor streams: {"data": rows [print time, counts, ...],
// "errors": cumulative count, "overflows": cumulative count}.
class Sensor {
 public:
  virtual ~Sensor() = default;
  virtual common::Status AddClient(bulk_sensor::ClientCallback cb) = 0;
  virtual std::shared_ptr<SensorMcu> GetMcu() = 0;
  // The counts at or beyond which the converter is saturated; max is the full scale.
  virtual std::pair<std::int64_t, std::int64_t> GetRange() = 0;
  virtual int GetSamplesPerSecond() = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
};
using SensorPtr = std::shared_ptr<Sensor>;

// Capabilities a sensor may also offer (callers test with dynamic_cast). The exact,
// possibly fractional, rate is trigger_analog::FractionalRateSensor.
class TriggerAnalogSensor {
 public:
  virtual ~TriggerAnalogSensor() = default;
  virtual std::string LookupSensorError(int code) = 0;
  virtual void SetupTriggerAnalog(int oid) = 0;
};
// A sensor that should stream only while someone listens.
class PollOnDemandSensor {
 public:
  virtual ~PollOnDemandSensor() = default;
  virtual bool PollOnDemand() = 0;
};
// A sensor whose board keeps sampling, even while no host client listens, as long as
// a hold is on: a descent that the board stops by the sensor's samples relies on it.
class SamplingHoldSensor {
 public:
  virtual ~SamplingHoldSensor() = default;
  virtual void HoldSampling(bool hold) = 0;
};
// A sensor whose rate can change at run time.
class SampleRateSensor {
 public:
  virtual ~SampleRateSensor() = default;
  virtual common::Status SetSampleRate(int rate) = 0;
};

// The face of a chip sensor type (read over pins or SPI): its board and its rate are
// handed to the adapter beside it.
class SensorCore {
 public:
  virtual ~SensorCore() = default;
  virtual common::Status AddClient(bulk_sensor::ClientCallback cb) = 0;
  virtual std::pair<std::int64_t, std::int64_t> GetRange() = 0;
  virtual value::Value GetStatus(double eventtime) = 0;
  virtual std::string LookupSensorError(int code) = 0;
  virtual void SetupTriggerAnalog(int oid) = 0;
};

// A chip's core as a sensor; its rate comes from the adapter below.
class CoreSensorAdapter : public Sensor, public TriggerAnalogSensor {
 public:
  common::Status AddClient(bulk_sensor::ClientCallback cb) override { return core_->AddClient(std::move(cb)); }
  std::shared_ptr<SensorMcu> GetMcu() override { return mcu_; }
  std::pair<std::int64_t, std::int64_t> GetRange() override { return core_->GetRange(); }
  value::Value GetStatus(double eventtime) override { return core_->GetStatus(eventtime); }
  std::string LookupSensorError(int code) override { return core_->LookupSensorError(code); }
  void SetupTriggerAnalog(int oid) override { core_->SetupTriggerAnalog(oid); }

 protected:
  CoreSensorAdapter(std::shared_ptr<SensorCore> core, std::shared_ptr<SensorMcu> mcu)
      : core_(std::move(core)), mcu_(std::move(mcu)) {}

 private:
  std::shared_ptr<SensorCore> core_;
  std::shared_ptr<SensorMcu> mcu_;
};

// A chip whose rate is a whole number of samples a second.
class IntSensorAdapter final : public CoreSensorAdapter {
 public:
  IntSensorAdapter(std::shared_ptr<SensorCore> core, std::shared_ptr<SensorMcu> mcu, std::function<int()> rate)
      : CoreSensorAdapter(std::move(core), std::move(mcu)), rate_(std::move(rate)) {}
  int GetSamplesPerSecond() override { return rate_(); }

 private:
  std::function<int()> rate_;
};

// A chip whose rate is fractional: the whole part as the rate, the exact one beside.
class FloatSensorAdapter final : public CoreSensorAdapter, public trigger_analog::FractionalRateSensor {
 public:
  FloatSensorAdapter(std::shared_ptr<SensorCore> core, std::shared_ptr<SensorMcu> mcu, std::function<double()> rate)
      : CoreSensorAdapter(std::move(core), std::move(mcu)), rate_(std::move(rate)) {}
  int GetSamplesPerSecond() override { return static_cast<int>(rate_()); }
  double GetSamplesPerSecondFloat() override { return rate_(); }

 private:
  std::function<double()> rate_;
};

using SensorFactory = std::function<common::Result<SensorPtr>(const configfile::ConfigWrapper& config)>;

// Enters (or replaces) a sensor type.
void RegisterSensorType(const std::string& name, SensorFactory factory);
// A copy of the registry.
std::map<std::string, SensorFactory> GetSensorTypes();
// Enters the sensor types of every sensor component ("dlc", the HX71x and ADS chips);
// once at program start.
void RegisterSensorTypes();
// The sensor of the section's `sensor_type` (a required choice among the registered
// names), built from the section.
common::Result<SensorPtr> NewSensorFromConfig(const configfile::ConfigWrapper& config);

}  // namespace zelto::load_cell

// The sampling cycle of the temperature sensors that the host itself reads over I2C
// (AHT, HTU21D, SHT3x, LM75, BME280 families): the chip is set up at "zelto:connect",
// then a reactor timer takes one measurement every report period, checks the
// temperature against the owner's range (a reading outside it shuts the printer down)
// and hands it to the owner with its print time.
//
// A failed measurement reports no temperature: the owner's readings go stale, which
// its checks (a heater's stale-reading rule and heater verification) report. The
// sensor keeps trying at its report period, and logs the failure once per run of
// failures.
//
// Everything runs on the reactor; a measurement may pause its timer's task.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::aht10 {

// What the sensors use of their I2C device.
class I2CDevice {
 public:
  virtual ~I2CDevice() = default;
  virtual mcu::MCU* GetMcu() const = 0;
  virtual int GetI2CAddress() const = 0;
  // Writes `reg` (may be empty), then reads `count` bytes.
  virtual common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int count, bool retry) = 0;
  virtual common::Status I2CWrite(const bus::Bytes& data, bool retry) = 0;
};
// The I2C device of the section, with the chip's default address.
common::Result<std::shared_ptr<I2CDevice>> I2CFromConfig(const configfile::ConfigWrapper& config, int default_addr);
// The bytes of a read's "response" (bytes, or a text taken as its bytes; none else).
bus::Bytes ResponseBytes(const bus::Params& reply);
// Reads exactly `count` bytes; a shorter reply (a transfer the bus reported as failed
// answers with none) is the error "<chip>: short response".
common::Result<bus::Bytes> ReadExactly(I2CDevice& i2c, const std::string& chip, const bus::Bytes& reg, int count,
                                       bool retry = true);

class PolledSensor : public configfile::PrinterObject,
                     public configfile::StatusProvider,
                     public heaters::Sensor,
                     public std::enable_shared_from_this<PolledSensor> {
 public:
  // heaters::Sensor
  double GetReportTimeDelta() override { return report_time_; }
  void SetupCallback(heaters::TemperatureCallback callback) override { callback_ = std::move(callback); }
  void SetupMinMax(double min_temp, double max_temp) override {
    min_temp_ = min_temp;
    max_temp_ = max_temp;
  }
  double Temperature() const { return temp_; }

  // One run of the timer (public for tests): the next wake time.
  double Sample(double eventtime);
  // Sets the chip up and starts sampling.
  common::Status HandleConnect();

 protected:
  PolledSensor(configfile::Printer* printer, std::string name, std::shared_ptr<I2CDevice> i2c, double report_time)
      : printer_(printer), reactor_(printer->GetReactor()), name_(std::move(name)), i2c_(std::move(i2c)),
        report_time_(report_time) {}
  // Adds the object under `object_name` and registers the timer and connect handler.
  common::Status Start(const std::string& object_name);

  // The chip's parts of the cycle.
  virtual common::Status Init() = 0;
  // Whether the chip still needs Init before it can measure (a failed set-up that
  // leaves it unusable).
  virtual bool NeedsInit() const { return false; }
  // Takes one measurement; false when it gave nothing to report this time.
  virtual common::Result<bool> Measure() = 0;
  // Called when a measurement failed: forget the readings.
  virtual void ClearReadings() { temp_ = 0.; }
  // Logged (with the trace) when a run of failures begins.
  virtual std::string FailureMessage() const = 0;
  virtual std::string InitFailureMessage() const { return FailureMessage(); }
  virtual std::string RangeMessage() const = 0;
  // Pauses the calling task.
  void Pause(double seconds) { reactor_->Pause(reactor_->Monotonic() + seconds); }

  configfile::Printer* printer_;
  reactor::Reactor* reactor_;
  std::string name_;
  std::shared_ptr<I2CDevice> i2c_;
  double report_time_;
  double temp_ = 0.;
  double min_temp_ = 0., max_temp_ = 0.;

 private:
  double Failed(const std::string& message);

  reactor::TimerPtr sample_timer_;
  heaters::TemperatureCallback callback_;
  bool failing_ = false;
};

// A polled sensor that also measures relative humidity (AHT, HTU21D, SHT3x families):
// its status holds the temperature and the humidity, and a failed measurement forgets
// both.
class HumiditySensor : public PolledSensor {
 public:
  value::Value GetStatus(double eventtime) override;
  double Humidity() const { return humidity_; }

 protected:
  using PolledSensor::PolledSensor;
  void ClearReadings() override {
    temp_ = 0.;
    humidity_ = 0.;
  }

  double humidity_ = 0.;
};

// A sensor factory: the section's sensor object.
template <typename T, typename... Extra>
heaters::SensorFactory FactoryOf(Extra... extra) {
  return [extra...](const configfile::ConfigWrapper& config) -> common::Result<heaters::SensorPtr> {
    return TRY(T::New(config, extra...));
  };
}
// The loader of a sensor module: it registers its sensor types with the heaters.
printer::LoadFunc SensorTypesLoader(std::vector<std::pair<std::string, heaters::SensorFactory>> types);

}  // namespace zelto::extras::aht10

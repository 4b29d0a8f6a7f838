// The sensor type "temperature_combined": one temperature made of the "temperature" of
// several printer objects (sensors, heaters, anything with that status field) as their
// minimum, maximum or mean, polled every 0.3 s. Sources that disagree by more than
// `maximum_deviation`, or a combined value outside the owner's range, shut the printer
// down. Humidity, pressure and gas of the sources are combined the same way for the
// status.
//
// Everything runs on the reactor thread (events and the poll timer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::mcu {
class MCU;
}

namespace zelto::extras::temperature_combined {

inline constexpr double kReportTime = 0.3;

class PrinterSensorCombined final : public heaters::Sensor,
                                    public configfile::PrinterObject,
                                    public configfile::StatusProvider,
                                    public heaters::TemperatureSensor,
                                    public std::enable_shared_from_this<PrinterSensorCombined> {
 public:
  static common::Result<std::shared_ptr<PrinterSensorCombined>> New(const configfile::ConfigWrapper& config);

  double GetReportTimeDelta() override { return kReportTime; }
  void SetupCallback(heaters::TemperatureCallback callback) override { temperatureCallback = std::move(callback); }
  void SetupMinMax(double min_temp, double max_temp) override {
    minTemp = min_temp;
    maxTemp = max_temp;
  }
  value::Value GetStatus(double eventtime) override;
  std::pair<double, double> GetTemp(double) override { return {lastTemp, 0.}; }

  common::Status HandleConnect();
  void HandleReady();
  // The poll timer: the next wake time.
  double TemperatureUpdateEvent(double eventtime);
  void UpdateTemp(double eventtime);
  void UpdateAdditional(double eventtime);

 private:
  explicit PrinterSensorCombined(configfile::Printer* printer) : printer(printer) {}
  double ApplyMode(const std::vector<double>& values) const;
  // The numbers under `key` in the sources' status, in source order.
  std::vector<double> Collect(double eventtime, const char* key) const;

  configfile::Printer* printer;
  std::string name;
  std::vector<std::string> sensorNames;
  double maxDeviation = 0.;
  std::string combinationMethod;
  std::vector<configfile::StatusProvider*> sensors;
  std::vector<configfile::ObjectPtr> sensorObjects;  // keeps the sources alive
  double lastTemp = 0.;
  double minTemp = 0., maxTemp = 0.;
  std::optional<double> humidity, pressure, gas;
  heaters::TemperatureCallback temperatureCallback;
  reactor::TimerPtr updateTimer;
  // The main microcontroller, looked up by the first poll; the printer objects outlive
  // this one's timer.
  mcu::MCU* mainMcu = nullptr;
};

// Registers the module "temperature_combined" (the one-word section of the built-in
// sensor definitions, which registers the sensor type).
void Register();

}  // namespace zelto::extras::temperature_combined

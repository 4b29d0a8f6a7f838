// The sensor type "temperature_host": the temperature of the computer that runs the
// motion host, read once a second by a reactor timer from a file of the kernel's
// thermal interface (millidegrees Celsius), dated on the main microcontroller's print
// time axis.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::temperature_host {

inline constexpr const char* kDefaultSensorPath = "/sys/class/thermal/thermal_zone0/temp";

class TemperatureHost final : public configfile::PrinterObject,
                              public configfile::StatusProvider,
                              public heaters::Sensor {
 public:
  static common::Result<std::shared_ptr<TemperatureHost>> New(const configfile::ConfigWrapper& config);
  ~TemperatureHost() override;

  double GetReportTimeDelta() override { return 1.0; }
  void SetupCallback(heaters::TemperatureCallback callback) override { callback_ = std::move(callback); }
  void SetupMinMax(double min_temp, double max_temp) override {
    minTemp_ = min_temp;
    maxTemp_ = max_temp;
  }
  value::Value GetStatus(double eventtime) override;
  // The timer: the next waketime.
  double SamplePiTemperature(double eventtime);

 private:
  TemperatureHost(configfile::Printer* printer, std::string name, std::string path)
      : printer_(printer), name_(std::move(name)), path_(std::move(path)) {}
  common::Result<double> ReadFile();
  void CloseFile();

  configfile::Printer* printer_;
  std::string name_;
  std::string path_;
  std::FILE* file_ = nullptr;
  double temp_ = 0.;
  double minTemp_ = 0., maxTemp_ = 0.;
  reactor::TimerPtr sampleTimer_;
  heaters::TemperatureCallback callback_;
};

// Registers the module "temperature_host".
void Register();

}  // namespace zelto::temperature_host

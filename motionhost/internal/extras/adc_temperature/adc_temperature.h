// The analog temperature sensors: a `PrinterADCtoTemperature` samples one analog pin
// and turns each report into a temperature through a converter (a conversion table, a
// thermistor, a chip's linear sensor). It is the sensor of every heater or named sensor
// whose `sensor_type` is one of the module's built-in types (amplifier chips and
// platinum sensors), a custom [adc_temperature NAME] table, or a thermistor.
//
// `HelperTemperatureDiagnostics` makes the pin readable with QUERY_ADC and explains an
// "ADC out of range" shutdown with the temperature the sensor last saw.
//
// Threads: built and set up on the reactor; reports arrive on the microcontroller's
// receive thread, which calls the owner's callback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adc_temperature/interpolate.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/value/value.h"

namespace zelto::adc_temperature {

// How an analog sensor samples: a report every 0.3 s, each the sum of 8 samples taken
// 1 ms apart, 4 reports in a row out of range shut the microcontroller down.
inline constexpr double kReportTime = 0.300;
inline constexpr double kSampleTime = 0.001;
inline constexpr int kSampleCount = 8;
inline constexpr int kRangeCheckCount = 4;

class HelperTemperatureDiagnostics {
 public:
  static common::Result<std::shared_ptr<HelperTemperatureDiagnostics>> New(const configfile::ConfigWrapper& config,
                                                                            std::shared_ptr<mcu::ADCPin> pin,
                                                                            std::function<double(double)> calc_temp);
  void SetupDiagMinMax(double min_temp, double max_temp, double min_adc, double max_adc);
  // The line added to an "ADC out of range" shutdown, when the last reading is outside.
  std::pair<std::string, bool> ClarifyADCRange(const std::string& msg, const value::Map& details) const;

 private:
  HelperTemperatureDiagnostics(std::string name, std::shared_ptr<mcu::ADCPin> pin,
                               std::function<double(double)> calc_temp)
      : name_(std::move(name)), mcuADC_(std::move(pin)), calcTempCb_(std::move(calc_temp)) {}

  std::string name_;
  std::shared_ptr<mcu::ADCPin> mcuADC_;
  std::function<double(double)> calcTempCb_;
  bool hasDiagMinMax_ = false;
  double minTemp_ = 0., maxTemp_ = 0., minADC_ = 0., maxADC_ = 0.;
};

// Builds the analog pin of `sensor_pin` (or another pin description) of `config`.
common::Result<std::shared_ptr<mcu::ADCPin>> SetupAdcPin(const configfile::ConfigWrapper& config,
                                                         const std::string& pin_desc);

class PrinterADCtoTemperature final : public heaters::Sensor,
                                      public heaters::ResistanceSampleSensor,
                                      public std::enable_shared_from_this<PrinterADCtoTemperature> {
 public:
  // Reads `sensor_pin`; sampling is configured by SetupMinMax.
  static common::Result<std::shared_ptr<PrinterADCtoTemperature>> New(const configfile::ConfigWrapper& config,
                                                                      std::shared_ptr<ADCConverter> converter);

  double GetReportTimeDelta() override { return kReportTime; }
  void SetupCallback(heaters::TemperatureCallback callback) override;
  void SetupMinMax(double min_temp, double max_temp) override;
  // "Sensor is not a resistance sensor" unless the converter is a resistance table.
  common::Status SetResistanceSamples(const heaters::ResistanceSamples& samples) override;
  // The pin's report handler.
  void ADCCallback(const std::vector<mcu::ADCSample>& samples);

 private:
  PrinterADCtoTemperature(configfile::Printer* printer, std::shared_ptr<ADCConverter> converter)
      : printer_(printer), adcConvert_(std::move(converter)) {}

  configfile::Printer* printer_;
  std::shared_ptr<ADCConverter> adcConvert_;
  std::shared_ptr<mcu::ADCPin> mcuADC_;
  std::shared_ptr<HelperTemperatureDiagnostics> diagHelper_;
  std::mutex callbackMu_;
  heaters::TemperatureCallback temperatureCallback_;
};

// Module loaders: [adc_temperature] registers the built-in types, [adc_temperature
// NAME] one custom table.
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config);

// Registers the module "adc_temperature".
void Register();

}  // namespace zelto::adc_temperature

// The sensor type "temperature_mcu": a microcontroller's internal temperature sensor on
// its analog channel ADC_TEMPERATURE, linear in the adc value (temperature = base +
// adc · slope). Base and slope come from the chip family (fixed constants, or factory
// calibration words read from the chip's memory), or from points in the configuration.
// The family is known only once the microcontroller has identified itself, so the
// sampling range is configured then.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adc_temperature/adc_temperature.h"
#include "motionhost/internal/extras/heaters/sensor.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"

namespace zelto::temperature_mcu {

// Reads one word of the chip's memory (order 1: 16 bits, order 2: 32 bits).
using MemoryReader = std::function<common::Result<std::uint32_t>(int order, std::uint32_t addr)>;

struct Calibration {
  double slope = 0.;
  double base = 0.;
};

// The calibration of a chip by the name its `MCU` constant gives; the configuration
// error "MCU temperature not supported on %s" for a chip no row matches.
common::Result<Calibration> ChipCalibration(const std::string& mcu_type, const MemoryReader& read);

class PrinterTemperatureMCU final : public heaters::Sensor,
                                    public adc_temperature::ADCConverter,
                                    public std::enable_shared_from_this<PrinterTemperatureMCU> {
 public:
  static common::Result<std::shared_ptr<PrinterTemperatureMCU>> New(const configfile::ConfigWrapper& config);

  double GetReportTimeDelta() override { return adc_temperature::kReportTime; }
  void SetupCallback(heaters::TemperatureCallback callback) override;
  // Stored for the identification.
  void SetupMinMax(double min_temp, double max_temp) override {
    minTemp_ = min_temp;
    maxTemp_ = max_temp;
  }
  double CalcTemp(double adc) const override { return baseTemperature_ + adc * slope_; }
  double CalcADC(double temp) const override { return (temp - baseTemperature_) / slope_; }
  void ADCCallback(const std::vector<mcu::ADCSample>& samples);
  // Reads the chip's calibration and configures the sampling.
  common::Status HandleMCUIdentify();

 private:
  explicit PrinterTemperatureMCU(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  double baseTemperature_ = 0., slope_ = 0.;
  double temp1_ = 0., adc1_ = 0., temp2_ = 0., adc2_ = 0.;
  bool hasTemp1_ = false, hasTemp2_ = false;
  double minTemp_ = 0., maxTemp_ = 0.;
  std::shared_ptr<mcu::ADCPin> mcuADC_;
  std::string mcuType_;
  std::shared_ptr<adc_temperature::HelperTemperatureDiagnostics> diagHelper_;
  std::mutex callbackMu_;
  heaters::TemperatureCallback temperatureCallback_;
};

// Registers the module "temperature_mcu".
void Register();

}  // namespace zelto::temperature_mcu

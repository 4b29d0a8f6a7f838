// The "BME280" sensor type: the environment sensors BMP180, BMP280, BME280, BMP388 and
// BME680 on I2C. The chip is identified and set up at connect, then read by the host
// every 0.8 s and converted with its own calibration (compensation.h); the temperature
// goes to the owner, pressure, humidity and the BME680's gas resistance to the status.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"
#include "motionhost/internal/extras/bme280/compensation.h"

namespace zelto::extras::bme280 {

class BME280 final : public aht10::PolledSensor {
 public:
  static common::Result<std::shared_ptr<BME280>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<BME280>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                            std::shared_ptr<aht10::I2CDevice> i2c);
  value::Value GetStatus(double eventtime) override;
  const std::string& ChipType() const { return chip_type_; }
  double Pressure() const { return pressure_; }
  double Humidity() const { return humidity_; }
  double Gas() const { return gas_; }
  double MaxSampleTime() const { return max_sample_time_; }

 protected:
  common::Status Init() override;
  bool NeedsInit() const override { return !initialized_; }
  common::Result<bool> Measure() override;
  void ClearReadings() override;
  std::string FailureMessage() const override { return last_error_; }
  std::string InitFailureMessage() const override { return "bme280: Error initializing"; }
  std::string RangeMessage() const override;

 private:
  using PolledSensor::PolledSensor;
  common::Result<bus::Bytes> ReadRegister(const std::string& reg, int count);
  common::Status WriteRegister(const std::string& reg, std::uint8_t value);
  common::Result<int> ReadByte(const std::string& reg, const std::string& what);
  common::Status SetUpChip();
  common::Status ConfigureNormalMode();
  common::Status ConfigureBme680();
  // The failure of a sample: its log line, and whether the readings are forgotten.
  common::Error Fail(std::string message, bool clear, bool clear_gas = false);
  common::Result<bool> SampleBme280();
  common::Result<bool> SampleBme680();
  common::Result<bool> SampleBmp388();
  common::Result<bool> SampleBmp180();

  int iir_filter_ = 1, os_temp_ = 2, os_hum_ = 2, os_pres_ = 2, gas_heat_temp_ = 320, gas_heat_duration_ = 150;
  std::string chip_type_ = "BMP280";
  const std::map<std::string, std::uint8_t>* regs_ = nullptr;
  DigParams dig_;
  double t_fine_ = 0., pressure_ = 0., humidity_ = 0., gas_ = 0.;
  double max_sample_time_ = 0.;
  double last_gas_time_ = 0.;
  bool initialized_ = false;
  std::string last_error_;
  bool clear_ = false, clear_gas_ = false;
};

// Registers the module "bme280".
void Register();

}  // namespace zelto::extras::bme280

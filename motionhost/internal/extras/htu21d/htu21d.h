// The HTU21D command set (HTU21D, SHT21, Si7013, Si7020, Si7021) on I2C, read by the
// host: each sample triggers a temperature and then a humidity conversion, waits the
// chip's conversion time and reads each result with its CRC.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"

namespace zelto::extras::htu21d {

// CRC-8 over the data bytes (polynomial 0x31, initial value `init`).
std::uint8_t Crc8(const bus::Bytes& data, std::uint8_t init);
double ConvertTemperature(std::uint16_t raw);
// The humidity of a raw reading, compensated for the HTU21D and SHT21 between 0 and 80 °C.
double ConvertHumidity(std::uint16_t raw, const std::string& device, double temp);

class HTU21D final : public aht10::HumiditySensor {
 public:
  static common::Result<std::shared_ptr<HTU21D>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<HTU21D>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                            std::shared_ptr<aht10::I2CDevice> i2c);

 protected:
  common::Status Init() override;
  common::Result<bool> Measure() override;
  std::string FailureMessage() const override { return "htu21d: Error reading data"; }
  std::string RangeMessage() const override;

 private:
  using HumiditySensor::HumiditySensor;
  common::Result<std::pair<std::uint16_t, bool>> ReadMeasurement();

  bool hold_master_ = false;
  std::string resolution_;
  std::string device_id_;
};

// Registers the module "htu21d".
void Register();

}  // namespace zelto::extras::htu21d

// The SHT3x temperature and humidity sensor on I2C: the chip measures by itself in
// periodic mode, and each sample of the host fetches the latest result with its CRCs.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"

namespace zelto::extras::sht3x {

// CRC-8 (polynomial 0x31, initial value 0xFF) of two data bytes.
std::uint8_t Crc8(const bus::Bytes& data);

class SHT3X final : public aht10::HumiditySensor {
 public:
  static common::Result<std::shared_ptr<SHT3X>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<SHT3X>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                           std::shared_ptr<aht10::I2CDevice> i2c);
  value::Value GetStatus(double eventtime) override;

 protected:
  common::Status Init() override;
  common::Result<bool> Measure() override;
  std::string FailureMessage() const override { return "sht3x: Error reading data"; }
  std::string RangeMessage() const override;

 private:
  using HumiditySensor::HumiditySensor;
  common::Result<bus::Bytes> Fetch();

  std::string device_id_;
};

// Registers the module "sht3x".
void Register();

}  // namespace zelto::extras::sht3x

// The LM75 temperature sensor on I2C: each sample reads its two-byte temperature
// register, in half degrees.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/aht10/polled_sensor.h"

namespace zelto::extras::lm75 {

// The temperature of the TEMP register's two bytes.
double ConvertTemp(std::uint8_t msb, std::uint8_t lsb);

class LM75 final : public aht10::PolledSensor {
 public:
  static common::Result<std::shared_ptr<LM75>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<LM75>> NewWithI2C(const configfile::ConfigWrapper& config,
                                                          std::shared_ptr<aht10::I2CDevice> i2c);
  value::Value GetStatus(double eventtime) override;

 protected:
  common::Status Init() override;
  common::Result<bool> Measure() override;
  std::string FailureMessage() const override { return "lm75: Error reading data"; }
  std::string RangeMessage() const override;

 private:
  using PolledSensor::PolledSensor;
};

// Registers the module "lm75".
void Register();

}  // namespace zelto::extras::lm75

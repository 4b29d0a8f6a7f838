// The Bosch BMI160 inertial sensor as an accelerometer, on SPI (when the section has a
// `cs_pin`) or I2C, at a fixed 1600 samples per second. Register writes wait 2 ms and
// are read back from the configuration registers on; the first SPI access switches the
// chip's interface to SPI ("bmi160/dump_bmi160").
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel_driver.h"

namespace zelto::extras::bmi160 {

// mm/s² per count at ±16 g.
inline constexpr double kScale = 4.7884033203125;
inline constexpr int kDevID = 0xD1;
inline constexpr int kDefaultAddr = 0x69;

class BMI160 final : public adxl345::AccelDriver {
 public:
  // SPI mode 0 at 1 MHz, or I2C address 0x69 at 400 kHz, by default.
  static common::Result<std::shared_ptr<BMI160>> New(const configfile::ConfigWrapper& config);
  // Exactly one of the devices is given; `bus_type` is "spi" or "i2c".
  static common::Result<std::shared_ptr<BMI160>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                const std::string& bus_type,
                                                                std::shared_ptr<adxl345::SPIDevice> spi,
                                                                std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                std::shared_ptr<adxl345::SensorMCU> mcu);

  const std::string& GetBusType() const { return bus_type_; }
  common::Result<int> ReadReg(int reg) override;
  // Writes, waits 2 ms, and reads back every register from 0x40 on but the command
  // register 0x7E.
  common::Status SetReg(int reg, int value) override;

 protected:
  common::Status StartChip() override;
  common::Status BeforeStop() override;

 private:
  BMI160() = default;
  std::string bus_type_;
  std::shared_ptr<adxl345::SPIDevice> spi_;
  std::shared_ptr<adxl345::I2CDevice> i2c_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// "bmi160" and "bmi160 NAME".
void Register();

}  // namespace zelto::extras::bmi160

// The TDK InvenSense ICM-20948 motion sensor as an accelerometer on an I2C bus, at 4500
// samples per second. Its accelerometer configuration lives in register bank 2, which
// the start sequence selects and leaves again ("icm20948/dump_icm20948").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel_driver.h"

namespace zelto::extras::icm20948 {

// mm/s² per count at ±16 g.
inline constexpr double kScale = 4.7884033203125;

const std::map<int, std::string>& IcmDevIDs();
const std::map<int, int>& SampleRateDivs();

class ICM20948 final : public adxl345::AccelDriver {
 public:
  // Address 0x68 and 400 kHz by default.
  static common::Result<std::shared_ptr<ICM20948>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<ICM20948>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                  std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                  std::shared_ptr<adxl345::SensorMCU> mcu);

  common::Result<int> ReadReg(int reg) override;
  common::Status SetReg(int reg, int value) override;

 protected:
  common::Status StartChip() override;
  common::Status BeforeStop() override;
  common::Status AfterStop() override;

 private:
  ICM20948() = default;
  std::shared_ptr<adxl345::I2CDevice> i2c_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// "icm20948" and "icm20948 NAME".
void Register();

}  // namespace zelto::extras::icm20948

// InvenSense accelerometers of the MPU-9250 family (MPU-6050, MPU-6500, MPU-9250,
// MPU-9255, MPU-9515, told apart by their identity register) on an I2C bus, at 4000
// samples per second. The microcontroller drains the chip's FIFO every four sample
// periods and streams three big-endian counts per record; the chip is woken with the
// first client and put to sleep after the last ("mpu9250/dump_mpu9250").
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel_driver.h"

namespace zelto::extras::mpu9250 {

// mm/s² per count at ±8 g.
inline constexpr double kScale = 2.39420166015625;

// Identity register value → chip name.
const std::map<int, std::string>& MpuDevIDs();
// Data rate → sample-rate divisor.
const std::map<int, int>& SampleRateDivs();

class MPU9250 final : public adxl345::AccelDriver {
 public:
  // Address 0x68 and 400 kHz by default.
  static common::Result<std::shared_ptr<MPU9250>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<MPU9250>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                 std::shared_ptr<adxl345::SensorMCU> mcu);

  common::Result<int> ReadReg(int reg) override;
  common::Status SetReg(int reg, int value) override;

 protected:
  common::Status StartChip() override;
  common::Status BeforeStop() override;
  common::Status AfterStop() override;

 private:
  MPU9250() = default;
  common::Status Write(int reg, int value, std::uint64_t minclock = 0);
  std::shared_ptr<adxl345::I2CDevice> i2c_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// "mpu9250" and "mpu9250 NAME".
void Register();

}  // namespace zelto::extras::mpu9250

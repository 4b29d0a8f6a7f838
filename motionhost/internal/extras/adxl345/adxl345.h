// The Analog Devices ADXL345 three-axis accelerometer on an SPI bus. The
// microcontroller reads the chip's FIFO every four sample periods and streams 5-byte
// records (13-bit counts, with an error flag); the driver configures the chip, starts
// and stops the polling and turns the records into timed accelerations in mm/s² for the
// accelerometer commands, the resonance tester and "adxl345/dump_adxl345".
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel_driver.h"

namespace zelto::extras::adxl345 {

inline constexpr int kRegDevID = 0x00;
inline constexpr int kRegBwRate = 0x2C;
inline constexpr int kRegPowerCtl = 0x2D;
inline constexpr int kRegDataFormat = 0x31;
inline constexpr int kRegFifoCtl = 0x38;
inline constexpr int kRegModRead = 0x80;
inline constexpr int kAdxl345DevID = 0xE5;
inline constexpr int kSetFifoCtl = 0x90;
// mm/s² per count at full resolution.
inline constexpr double kScaleXY = 37.0102971;
inline constexpr double kScaleZ = 38.3047749;

// Samples per second → BW_RATE code.
const std::map<int, int>& QueryRates();

class ADXL345 final : public AccelDriver {
 public:
  // SPI mode 3, 5 MHz by default.
  static common::Result<std::shared_ptr<ADXL345>> New(const configfile::ConfigWrapper& config);
  static common::Result<std::shared_ptr<ADXL345>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<SPIDevice> spi,
                                                                 std::shared_ptr<SensorMCU> mcu);

  common::Result<int> ReadReg(int reg) override;
  // Writes, then reads the register back.
  common::Status SetReg(int reg, int value) override;

 protected:
  common::Status StartChip() override;
  common::Status BeforeStop() override;
  value::List Convert(const std::vector<bulk_sensor::Sample>& samples) override;

 private:
  ADXL345() = default;
  std::shared_ptr<SPIDevice> spi_;
};

// The raw counts of one record, or nothing for a record the chip flagged as an error.
std::optional<std::array<int, 3>> DecodeRecord(int x_low, int y_low, int z_low, int xz_high, int yz_high);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// "adxl345" and "adxl345 NAME".
void Register();

}  // namespace zelto::extras::adxl345

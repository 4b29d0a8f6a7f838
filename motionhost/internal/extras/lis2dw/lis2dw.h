// The LIS2DW and LIS3DH three-axis accelerometers, on SPI (hardware or software) or on
// I2C. The microcontroller polls the chip's FIFO every four sample periods and streams
// 6-byte records (three little-endian signed 16-bit counts) in bulk messages; the
// driver configures the chip, starts and stops the polling, converts the records into
// timed accelerations in mm/s² and hands them to the accelerometer commands, the
// resonance tester and API clients ("lis2dw/dump_lis2dw", keyed by "sensor").
//
// Everything runs on the reactor; register accesses wait for the microcontroller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::lis2dw {

inline constexpr int kRegWhoAmI = 0x0F;
inline constexpr int kRegCtrlReg1 = 0x20;
inline constexpr int kRegCtrlReg2 = 0x21;
inline constexpr int kRegCtrlReg3 = 0x22;
inline constexpr int kRegCtrlReg4 = 0x23;
inline constexpr int kRegCtrlReg5 = 0x24;
inline constexpr int kRegCtrlReg6 = 0x25;
inline constexpr int kRegStatus = 0x27;
inline constexpr int kRegOutXL = 0x28;
inline constexpr int kRegOutXH = 0x29;
inline constexpr int kRegOutYL = 0x2A;
inline constexpr int kRegOutYH = 0x2B;
inline constexpr int kRegOutZL = 0x2C;
inline constexpr int kRegOutZH = 0x2D;
inline constexpr int kRegFifoCtl = 0x2E;
inline constexpr int kRegFifoSamples = 0x2F;
inline constexpr int kRegModRead = 0x80;  // the SPI read flag
inline constexpr int kLis2dwDevID = 0x44;
inline constexpr int kLis3dhDevID = 0x33;
inline constexpr int kLISAddr = 0x19;  // the default I2C address

inline constexpr const char* kLIS2DW = "LIS2DW";
inline constexpr const char* kLIS3DH = "LIS3DH";
// mm/s² per count at ±16 g.
inline constexpr double kLis2dwScale = 4.7856452;
inline constexpr double kLis3dhScale = 7.18214529375;

class LIS2DW final : public configfile::PrinterObject,
                     public adxl345::AccelChip,
                     public std::enable_shared_from_this<LIS2DW> {
 public:
  // `cs_pin` selects SPI (mode 3, 5 MHz by default), its absence I2C (address 0x19,
  // 400 kHz by default).
  static common::Result<std::shared_ptr<LIS2DW>> New(const configfile::ConfigWrapper& config,
                                                     const std::string& lis_type);
  // With the bus device (`bus_type` "spi" or "i2c") and its microcontroller given.
  static common::Result<std::shared_ptr<LIS2DW>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                const std::string& lis_type,
                                                                const std::string& bus_type,
                                                                std::shared_ptr<adxl345::SPIDevice> spi,
                                                                std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                std::shared_ptr<adxl345::SensorMCU> mcu);

  const std::string& GetName() const { return name_; }
  const std::string& GetLisType() const { return lis_type_; }
  int DataRate() const { return data_rate_; }
  const adxl345::AxesMap& GetAxesMap() const { return axes_map_; }
  bulk_sensor::BatchBulkHelper& BatchBulk() { return *batch_bulk_; }

  // adxl345::AccelChip
  common::Result<int> ReadReg(int reg) override;
  // Writes, then reads the register back.
  common::Status SetReg(int reg, int value) override;
  common::Result<std::shared_ptr<adxl345::AccelQueryHelper>> StartInternalClient() override;

 private:
  LIS2DW() = default;
  common::Status BuildConfig();
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  common::Result<value::Value> ProcessBatch(double eventtime);
  int BusOID() const;
  bus::QueuePtr CommandQueue() const;
  common::Status SendQuery(int rest_ticks, bool wait_ack);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  std::string lis_type_;
  adxl345::AxesMap axes_map_{};
  int data_rate_ = 0;
  std::string bus_type_;
  std::shared_ptr<adxl345::SPIDevice> spi_;
  std::shared_ptr<adxl345::I2CDevice> i2c_;
  std::shared_ptr<adxl345::SensorMCU> mcu_;
  std::shared_ptr<adxl345::AccelCommandHelper> commands_;
  int oid_ = 0;
  std::unique_ptr<bulk_sensor::FixedFreqReader> ffreader_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::shared_ptr<bus::CommandSender> query_cmd_;
  int last_error_count_ = 0;  // these chips flag no bad records
};

// [time, x, y, z] rows of the records, with the axes mapped and scaled and every value
// rounded to six decimals; records of fewer than three values are skipped.
value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, const adxl345::AxesMap& axes);

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// "lis2dw" and "lis2dw NAME".
void Register();

}  // namespace zelto::extras::lis2dw

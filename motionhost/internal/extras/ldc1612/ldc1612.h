// The LDC1612 inductance-to-digital converter of an eddy-current probe, on an I2C bus
// of a microcontroller. The probe's section configures it (the chip has no section of
// its own). The microcontroller reads the chip's conversion words at 400 samples per
// second and streams them in bulk messages; the driver programs the chip each time
// streaming starts, stops streaming when the last client leaves, turns every word into
// a frequency (counting and logging the error words) and hands the batches to the
// probe's calibration, which fills in heights. The board's analog trigger watches the
// same samples for probing moves. LDC_CALIBRATE_DRIVE_CURRENT reads a drive current
// from the chip and stages it for SAVE_CONFIG.
//
// Everything runs on the reactor; bulk messages are queued on the receive task by the
// bulk-data queue and pulled by the batch timer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::ldc1612 {

inline constexpr int kDefaultI2CAddress = 42;  // 0x2A
inline constexpr int kDataRate = 400;
inline constexpr int kManufacturerIdReg = 0x7E;
inline constexpr int kDeviceIdReg = 0x7F;
inline constexpr int kManufacturerId = 0x5449;
inline constexpr int kDeviceId = 0x3055;
inline constexpr int kConfigReg = 0x1A;
inline constexpr int kDriveCurrentReg = 0x1E;
// The largest conversion result inside the chip's valid range.
inline constexpr std::uint32_t kMaxValidCount = 0x03FFFFFF;
// The height a converted sample carries until a calibration fills it in.
inline constexpr double kNoHeight = 999.9;

// What the probe's frequency-to-height calibration offers the sensor.
class Calibration {
 public:
  virtual ~Calibration() = default;
  // Rewrites the third value of every [time, frequency, height] sample with a height.
  virtual void ApplyCalibration(value::List& samples) = 0;
  // The table: frequencies, then heights.
  virtual std::pair<std::vector<double>, std::vector<double>> GetCalibration() const = 0;
};

class LDC1612;

// LDC_CALIBRATE_DRIVE_CURRENT of one sensor.
class DriveCurrentCalibrate {
 public:
  static common::Result<std::unique_ptr<DriveCurrentCalibrate>> New(const configfile::ConfigWrapper& config,
                                                                    std::weak_ptr<LDC1612> sensor);
  int GetDriveCurrent() const { return drive_cur_; }
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);

 private:
  DriveCurrentCalibrate() = default;
  configfile::Printer* printer_ = nullptr;
  std::weak_ptr<LDC1612> sensor_;
  int drive_cur_ = 15;
  std::string name_;  // the full section name
};

// The sensor error names by code, and the per-batch tally of error words.
using SensorErrors = std::map<int, std::string>;

class LDC1612 final : public trigger_analog::SensorWithMCU, public std::enable_shared_from_this<LDC1612> {
 public:
  // Builds the I2C device (address 42, 400 kHz by default) from the section.
  static common::Result<std::shared_ptr<LDC1612>> New(const configfile::ConfigWrapper& config,
                                                      std::shared_ptr<Calibration> calibration);
  // With the bus device and its microcontroller given (`mcu` may be null in tests).
  static common::Result<std::shared_ptr<LDC1612>> NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<Calibration> calibration,
                                                                 std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                 std::shared_ptr<adxl345::SensorMCU> sensor_mcu,
                                                                 mcu::MCU* mcu);

  const std::string& GetName() const { return name_; }
  // trigger_analog::SensorWithMCU
  mcu::MCU* GetMcu() override { return mcu_; }
  int GetSamplesPerSecond() override { return data_rate_; }
  std::string LookupSensorError(int code) override;
  void SetupTriggerAnalog(int trigger_oid) override;

  int DataRate() const { return data_rate_; }
  double FreqConv() const { return freq_conv_; }
  int SensorDiv() const { return sensor_div_; }
  int ClockFreq() const { return clock_freq_; }
  int DriveCurrent() const { return dccal_->GetDriveCurrent(); }
  bool IsFileOutput() const { return sensor_mcu_->IsFileOutput(); }
  // The board's estimate of the print time at a reactor time.
  double EstimatedPrintTime(double eventtime) const { return sensor_mcu_->EstimatedPrintTime(eventtime); }

  // The first client starts measurements (at a later turn of the reactor while it
  // runs); the callback returns false to leave.
  common::Status AddClient(bulk_sensor::ClientCallback cb);
  bulk_sensor::BatchBulkHelper& BatchBulk() { return *batch_bulk_; }

  common::Result<int> ReadReg(int reg);
  common::Status SetReg(int reg, int value);
  double ConvertRawToFrequency(std::uint32_t raw) const { return raw * freq_conv_; }
  std::uint32_t ConvertFrequencyToRaw(double freq) const;

  // The batch callbacks (public for tests).
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  common::Result<value::Value> ProcessBatch();
  void SetSensorErrors(SensorErrors errors) { sensor_error_ = std::move(errors); }
  int LastErrorCount() const { return last_error_count_; }

 private:
  LDC1612() = default;
  common::Status BuildConfig();
  common::Status SendQuery(std::uint32_t rest_ticks, bool wait_ack);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  std::shared_ptr<Calibration> calibration_;
  std::unique_ptr<DriveCurrentCalibrate> dccal_;
  int data_rate_ = kDataRate;
  std::shared_ptr<adxl345::I2CDevice> i2c_;
  std::shared_ptr<adxl345::SensorMCU> sensor_mcu_;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  int clock_freq_ = 12000000;
  int sensor_div_ = 2;
  double freq_conv_ = 0;
  SensorErrors sensor_error_;
  std::unique_ptr<bulk_sensor::FixedFreqReader> ffreader_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::shared_ptr<bus::CommandSender> query_cmd_;
  int last_error_count_ = 0;
};

// Turns raw conversion words into [time, frequency, 999.9] samples: error words count
// in `error_count`; words the board sent as its own error reports are dropped; one log
// line per distinct message ("%s: %s (%d)", prefixed by `name`).
value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, double freq_conv,
                           const SensorErrors& errors, const std::string& name, int* error_count);

// x rounded to `digits` decimals, halves to even.
double RoundHalfEven(double x, int digits);

}  // namespace zelto::extras::ldc1612

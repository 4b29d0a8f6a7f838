// What every accelerometer driver shares: the interfaces through which a driver talks
// to its bus and its microcontroller, the `axes_map` option, the collector of one
// measurement (the samples between two tool-head print times, and their CSV file), and
// the four G-code commands every chip offers (ACCELEROMETER_MEASURE,
// ACCELEROMETER_QUERY, ACCELEROMETER_DEBUG_READ, ACCELEROMETER_DEBUG_WRITE), keyed by
// CHIP, the last word of the chip's section.
//
// Everything runs on the reactor: the G-code handlers, the batch callbacks that feed
// the collectors, and the resonance tester that measures through the same collector.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::adxl345 {

// Which raw chip axis feeds one output axis, and the factor from raw counts to mm/s²
// (negative to invert).
struct Axis {
  int Pos = 0;
  double Scale = 0;
  bool operator==(const Axis&) const = default;
};
// Output axes x, y, z.
using AxesMap = std::array<Axis, 3>;

// `axes_map`: three of x, y, z, -x, -y, -z (default x, y, z); any other entry is the
// configuration error "Invalid axes_map parameter".
common::Result<AxesMap> ReadAxesMap(const configfile::ConfigWrapper& config, double scale_x, double scale_y,
                                    double scale_z);

// Raw times and values × 10^6, rounded half to even, ÷ 10^6: the six decimals every
// accelerometer row carries.
double RoundTo6(double v);

struct AccelMeasurement {
  double Time = 0;
  double AccelX = 0, AccelY = 0, AccelZ = 0;
};

// The tool head as a measurement sees it.
class AccelToolhead {
 public:
  virtual ~AccelToolhead() = default;
  virtual double GetLastMoveTime() = 0;
  // Returns once every queued move has been executed.
  virtual void WaitMoves() = 0;
  virtual common::Status Dwell(double delay) = 0;
};
// The "toolhead" object; the configuration error "Internal error: toolhead object has
// wrong type" for an object of another kind.
common::Result<std::shared_ptr<AccelToolhead>> LookupAccelToolhead(configfile::Printer& printer);

// One measurement in memory: the batches of the chip between two print times.
class AccelQueryHelper {
 public:
  // Held messages at most (1000 s of 0.1 s batches); the collector then drops out.
  static constexpr std::size_t kMaxMessages = 10000;

  // The window opens at the tool head's last move time.
  static common::Result<std::shared_ptr<AccelQueryHelper>> New(configfile::Printer* printer);

  // The client callback of the chip's batch helper: false once finished or full.
  bool HandleBatch(const value::Value& msg);
  // Closes the window at the tool head's last move time and waits for the moves to be
  // executed; the collector declines the next batch.
  common::Status FinishMeasurements();
  // Declines the next batch without closing the window: a measurement that failed
  // half-way must not keep the chip streaming.
  void Abandon() { is_finished_ = true; }
  // Some held message has rows that overlap the window.
  bool HasValidSamples() const;
  // Some held message has rows at all: the chip streams.
  bool HasAnySamples() const;
  // Drops what was held and opens the window anew at the tool head's last move time.
  common::Status RestartWindow();
  // The window's rows arrived without a stop of the stream, without a gap longer than
  // `max_gap` seconds, and from its start to within `max_tail` seconds of its end (the
  // last batch may still be on its way when the window closes).
  common::Status CheckComplete(double max_gap, double max_tail);
  // The error the chip's stream stopped with, empty while it streams.
  const std::string& StreamError() const { return stream_error_; }
  // The rows inside the window, rebuilt from the held messages.
  const std::vector<AccelMeasurement>& GetSamples();
  // "#time,accel_x,accel_y,accel_z" and one "%.6f,%.6f,%.6f,%.6f" line per sample. The
  // file is replaced whole: a reader never sees half of it, and a link planted at the
  // path is replaced, not followed.
  common::Status WriteToFile(const std::string& path);

  double RequestStartTime() const { return request_start_time_; }
  double RequestEndTime() const { return request_end_time_; }

 private:
  explicit AccelQueryHelper(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  double request_start_time_ = 0;
  double request_end_time_ = 0;
  bool is_finished_ = false;
  std::string stream_error_;
  std::vector<value::Value> msgs_;
  std::vector<AccelMeasurement> samples_;
};

// What every accelerometer driver offers.
class AccelChip {
 public:
  virtual ~AccelChip() = default;
  // The last word of the chip's section.
  virtual const std::string& GetName() const = 0;
  virtual common::Result<int> ReadReg(int reg) = 0;
  virtual common::Status SetReg(int reg, int value) = 0;
  // A new collector already subscribed to the chip's batches (the chip starts at a
  // later turn of the reactor when it was idle).
  virtual common::Result<std::shared_ptr<AccelQueryHelper>> StartInternalClient() = 0;
};

// A driver's SPI device.
class SPIDevice {
 public:
  virtual ~SPIDevice() = default;
  virtual bus::QueuePtr GetCommandQueue() const = 0;
  virtual int GetOID() const = 0;
  virtual void SPISend(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock) = 0;
  // "response" holds the bytes clocked in.
  virtual common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t minclock,
                                                  std::uint64_t reqclock) = 0;
};
std::shared_ptr<SPIDevice> AsSPIDevice(std::shared_ptr<bus::MCUSPI> spi);

// A driver's I2C device.
class I2CDevice {
 public:
  virtual ~I2CDevice() = default;
  virtual bus::QueuePtr GetCommandQueue() const = 0;
  virtual int GetOID() const = 0;
  virtual common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int read_len, bool retry) = 0;
  virtual common::Status I2CWrite(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t reqclock,
                                  bool retry) = 0;
};
std::shared_ptr<I2CDevice> AsI2CDevice(std::shared_ptr<bus::MCUI2C> i2c);

// The microcontroller as a driver sees it, with everything the sample reader needs.
class SensorMCU : public bulk_sensor::FixedFreqMCU {
 public:
  virtual void AddConfigCmd(const std::string& cmd, bool is_init = false, bool on_restart = false) = 0;
  virtual int CreateOid() = 0;
  virtual double EstimatedPrintTime(double eventtime) const = 0;
  virtual bool IsFileOutput() const = 0;
  virtual common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(std::string_view format,
                                                                           bus::QueuePtr queue = nullptr) = 0;
  virtual std::uint64_t PrintTimeToClock(double print_time) const = 0;
  virtual void RegisterConfigCallback(mcu::ConfigCallback callback) = 0;
};
std::shared_ptr<SensorMCU> AdaptSensorMcu(mcu::MCU& mcu);

// The four G-code commands of one chip.
class AccelCommandHelper : public std::enable_shared_from_this<AccelCommandHelper> {
 public:
  // Registers the commands under CHIP=<last word of the section>, and, for a one-word
  // section, as the default. Configuration errors "Accelerometer with name '%s' already
  // defined" and "Default accelerometer already defined; section '%s' must include an
  // additional name, e.g. '%s second_accelerometer'".
  static common::Result<std::shared_ptr<AccelCommandHelper>> New(const configfile::ConfigWrapper& config,
                                                                std::weak_ptr<AccelChip> chip);

  const std::string& BaseName() const { return base_name_; }
  const std::string& Name() const { return name_; }

  common::Status CmdAccelerometerMeasure(gcode::GCodeCommand& gcmd);
  common::Status CmdAccelerometerQuery(gcode::GCodeCommand& gcmd);
  common::Status CmdAccelerometerDebugRead(gcode::GCodeCommand& gcmd);
  common::Status CmdAccelerometerDebugWrite(gcode::GCodeCommand& gcmd);

 private:
  AccelCommandHelper() = default;
  common::Status RegisterCommands(const std::string& value);
  common::Result<std::shared_ptr<AccelChip>> Chip() const;

  configfile::Printer* printer_ = nullptr;
  std::weak_ptr<AccelChip> chip_;
  std::string base_name_;
  std::string name_;
  std::shared_ptr<AccelQueryHelper> bg_client_;
};

// An integer parameter in any base its prefix names ("0x32", "050", "0b1", "1_000"),
// within [min, max]; command errors "Error on '%s': missing %s", "... unable to parse
// %s", "... %s must have minimum of %d", "... %s must have maximum of %d".
common::Result<std::int64_t> GetIntBase0(const gcode::GCodeCommand& gcmd, const std::string& name, std::int64_t min,
                                         std::int64_t max);
// Letters and decimal digits of any script, with '-' and '_' anywhere; not empty once
// those are removed.
bool ValidMeasureName(std::string_view name);
// The local date and time as a measurement name: 20240131_235959.
std::string TimestampName();

}  // namespace zelto::extras::adxl345

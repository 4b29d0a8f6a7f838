// What every fixed-rate accelerometer chip driver shares beyond the helpers of accel.h:
// the chip's name and axes, its object id and configuration commands on the
// microcontroller, the sample reader and batch helper, the streaming endpoint
// ("<type>/dump_<type>", keyed by "sensor"), the start/stop command "query_<type>", and
// the batches of [time, x, y, z] rows.
//
// A chip driver derives from AccelDriver and brings its registers: how they are read
// and written on its bus, the start and stop sequences, and, when its records are not
// three signed counts, their conversion.
//
// Everything runs on the reactor; register accesses wait for the microcontroller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::adxl345 {

// How one chip type meets the microcontroller.
struct AccelDriverSpec {
  std::string type;           // "adxl345": "query_adxl345", "adxl345/dump_adxl345"
  std::string label;          // "ADXL345" in log lines
  std::string record_format;  // the sample record, as the reader decodes it ("BBBBB")
  int data_rate = 0;          // samples per second
  // The configuration command for the sensor's oid; with `config_at_connect` it (and
  // the restart command) is added in the configuration callback rather than at once.
  std::function<std::string(int oid)> config_cmd;
  bool config_at_connect = false;
};

class AccelDriver : public configfile::PrinterObject, public AccelChip, public std::enable_shared_from_this<AccelDriver> {
 public:
  const std::string& GetName() const override { return name_; }
  common::Result<std::shared_ptr<AccelQueryHelper>> StartInternalClient() override;

  const AxesMap& GetAxesMap() const { return axes_map_; }
  int DataRate() const { return spec_.data_rate; }
  int Oid() const { return oid_; }
  bulk_sensor::BatchBulkHelper& BatchBulk() { return *batch_bulk_; }

 protected:
  AccelDriver() = default;

  // First half of the construction: the registry, the name (last word of the section),
  // the accelerometer commands and the axes map with the chip's scales.
  common::Status Begin(const configfile::ConfigWrapper& config, double scale_x, double scale_y, double scale_z);
  // Second half: the oid and configuration commands, the sample reader, the batch
  // helper and the endpoint, for a sensor on the bus device `bus_oid` whose commands
  // go through `queue`.
  common::Status Finish(AccelDriverSpec spec, std::shared_ptr<SensorMCU> mcu, int bus_oid, bus::QueuePtr queue);

  // The chip's start sequence, with "query_<type>" sent at the right point
  // (SendQuery(RestTicks(), false)); the driver then logs, resets the reader and the
  // error count.
  virtual common::Status StartChip() = 0;
  // Around the acknowledged stop of the polling.
  virtual common::Status BeforeStop() = 0;
  virtual common::Status AfterStop() { return common::Ok(); }
  // Rows of the decoded records; three signed counts per record by default.
  virtual value::List Convert(const std::vector<bulk_sensor::Sample>& samples);

  common::Status SendQuery(std::uint32_t rest_ticks, bool wait_ack);
  // Four sample periods.
  std::uint32_t RestTicks() const;
  // Suspends the running reactor callback for that long; other reactor work goes on.
  void Pause(double seconds) const;
  double EstimatedPrintTimeNow() const;

  printer::Printer* printer_ = nullptr;
  std::string name_;
  AxesMap axes_map_{};
  std::shared_ptr<SensorMCU> mcu_;
  int last_error_count_ = 0;

 private:
  common::Status BuildConfig();
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  common::Result<value::Value> ProcessBatch();

  AccelDriverSpec spec_;
  std::shared_ptr<AccelCommandHelper> commands_;
  int oid_ = 0;
  int bus_oid_ = 0;
  bus::QueuePtr queue_;
  std::unique_ptr<bulk_sensor::FixedFreqReader> ffreader_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::shared_ptr<bus::CommandSender> query_cmd_;
};

// [time, x, y, z] rows of records of three counts, mapped and scaled, every value
// rounded to six decimals; records of fewer than three values are skipped.
value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, const AxesMap& axes);

// Register access on the buses the chips use. A reply without the register's byte is
// the command error "Unable to read <label> register [0x%x]: short response".
// SPI: [reg | 0x80, 0] transferred, the second byte back.
common::Result<int> ReadSpiRegister(SPIDevice& spi, int reg, const std::string& label);
// I2C: [reg] written, one byte read back.
common::Result<int> ReadI2cRegister(I2CDevice& i2c, int reg, const std::string& label);
// The bytes of a reply's "response", whether they came as bytes or as text.
bus::Bytes ResponseBytes(const bus::Params& reply);

}  // namespace zelto::extras::adxl345

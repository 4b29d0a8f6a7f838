// The skeleton every load-cell converter chip shares (HX711/HX717 on two pins, ADS1220
// and ADS131M02/M04 on SPI): the board reads the chip on its own and streams each
// reading as a signed 32-bit little-endian record, 12 to a bulk message; the host turns
// every batch into rows [print time, counts, counts / 2^23] and starts the stream with
// the first client of its batch driver and stops it after the last.
//
// A chip type adds its own set-up at each start (the SPI chips reset and program the
// converter there), its check of each reading and, for the HX chips, the forced
// restarts.
//
// Threads: everything runs on the reactor except GetStatus, which the API's status
// thread also calls; the error count is atomic for it, and the reader's overflow count
// has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bus/bus.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::hx71x {

inline constexpr std::int64_t kRangeMin = -8388608;
inline constexpr std::int64_t kRangeMax = 8388607;

// Rounds to `digits` decimals, ties to the even one.
double RoundToN(double v, int digits);

class ChipSensor : public std::enable_shared_from_this<ChipSensor> {
 public:
  virtual ~ChipSensor() = default;

  mcu::MCU* GetMcu() const { return mcu_; }
  const std::string& GetName() const { return name_; }
  std::pair<std::int64_t, std::int64_t> GetRange() const { return {kRangeMin, kRangeMax}; }
  // {"errors", "overflows", "sample_rate"}
  value::Value GetStatus(double eventtime) const;
  // The first client starts the measurements.
  common::Status AddClient(bulk_sensor::ClientCallback cb);
  // Before the board's configuration is finalised.
  void SetupTriggerAnalog(int trigger_oid);
  virtual std::string LookupSensorError(int code) const = 0;
  bool IsStarted() const { return batch_bulk_->IsStarted(); }
  std::int64_t ErrorCount() const { return last_error_count_.load(); }

  // The batch driver's callbacks (public for tests).
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  virtual common::Result<value::Value> ProcessBatch();
  // The rows of a batch's samples; readings the chip type refuses are counted in the
  // error count and left out (public for tests).
  value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples);

 protected:
  // What a reading is to the chip type.
  enum class Reading { kKeep, kSkip, kStopBatch };

  // `stem` names the board's messages ("hx71x": "query_hx71x", "config_hx71x", ...);
  // `log_name` is the word of the start and stop lines.
  ChipSensor(std::string stem, std::string log_name) : stem_(std::move(stem)), log_name_(std::move(log_name)) {}
  // After the chip type set `printer_`, `name_`, `mcu_` and `oid_`: the reader, the
  // batch driver and the board's configuration (`config_cmd` and the restart that stops
  // a board found streaming).
  common::Status InitCommon(double sps, const std::string& config_cmd);
  // For the SPI chips, after `printer_`: the device in SPI mode 1, its MCU as `mcu_`, a
  // fresh `oid_`, and the name of the data-ready pin, which must be on that MCU (else
  // "<chip> config error: ...").
  common::Result<std::string> SetupSpi(const configfile::ConfigWrapper& config, int default_speed,
                                       const std::string& chip, std::shared_ptr<bus::MCUSPI>* spi);
  // The chip's own part of a start (before the stream is asked for) and of the board's
  // configuration.
  virtual common::Status SetupChip() { return common::Ok(); }
  virtual common::Status BuildConfigExtra() { return common::Ok(); }
  virtual std::shared_ptr<chelper::CommandQueue> ConfigQueue() = 0;
  virtual double SamplesPerSecond() const = 0;
  virtual value::Value SampleRateStatus() const = 0;
  virtual Reading CheckReading(std::int64_t reading) = 0;
  virtual void ResetCounters() { last_error_count_ = 0; }

  common::Status BuildConfig();
  common::Status Restart();
  value::Value BatchMessage(value::List data) const;
  std::string QueryFormat() const { return "query_" + stem_ + " oid=%c rest_ticks=%u"; }
  std::string MissingQueryText() const {
    return "Internal error: query_" + stem_ + " command is not configured";
  }

  printer::Printer* printer_ = nullptr;
  std::string name_;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string stem_;
  std::string log_name_;
  std::unique_ptr<bulk_sensor::FixedFreqReader> ffreader_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::shared_ptr<serialhdl::CommandWrapper> query_cmd_;
  std::atomic<std::int64_t> last_error_count_{0};
};

}  // namespace zelto::extras::hx71x

// The printer's own load-cell converter, the sensor type "dlc": the board samples one
// analog pin at a rate the host chooses (and may change while it runs) and streams
// 16-bit readings, each stamped with the board's clock of its sampling. The sensor
// streams only while someone listens: its batch driver starts it with the first client
// and stops it after the last. The board also reports what sampling costs it
// (LOAD_CELL_PROFILE).
//
// Threads: the batch work, the start and stop, the G-code commands and SetSampleRate run
// on the reactor; the rate endpoint runs on an API reader thread and hops to the
// reactor; `mu_` guards the rate and the error counters, which status reads and other
// threads take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::dravik_load_cell {

namespace bulk_sensor = extras::bulk_sensor;

inline constexpr int kMinSampleRate = 10;
inline constexpr int kMaxSampleRate = 100001;
inline constexpr std::int64_t kRangeMax = 65535;

class DravikLoadCellSensor : public std::enable_shared_from_this<DravikLoadCellSensor> {
 public:
  static common::Result<std::shared_ptr<DravikLoadCellSensor>> New(const configfile::ConfigWrapper& config);

  mcu::MCU* GetMcu() const { return mcu_; }
  const std::string& GetName() const { return name_; }
  int GetSamplesPerSecond() const;
  std::pair<std::int64_t, std::int64_t> GetRange() const { return {0, kRangeMax}; }
  // {"errors", "overflows", "sample_rate"}
  value::Value GetStatus(double eventtime) const;
  // The first client starts the sampling.
  common::Status AddClient(bulk_sensor::ClientCallback cb);
  void SetupTriggerAnalog(int trigger_oid);
  std::string LookupSensorError(int code) const;
  // 10 up to the most the board's link carries beside its other traffic (at most
  // 100001); applied at once while sampling, else at the next start.
  common::Status SetSampleRate(int rate);
  // The fastest rate the board's link carries (kMaxSampleRate where it has no known bound).
  int MaxSampleRate() const;
  bool IsStarted() const { return batch_bulk_->IsStarted(); }
  // While held (the holds nest) the board goes on sampling when the stream stops, for
  // the analog trigger of a descent the board runs; the last release stops it when
  // nobody streams.
  void HoldSampling(bool hold);

  common::Status CmdSetSampleRate(gcode::GCodeCommand& gcmd);
  common::Status CmdLoadCellProfile(gcode::GCodeCommand& gcmd);
  // The rate endpoint (on an API reader thread).
  common::Status HandleSetSampleRate(webhooks::WebRequest& req);

  // The batch driver's callbacks (public for tests).
  common::Status StartMeasurements();
  common::Status FinishMeasurements();
  common::Result<value::Value> ProcessBatch(double eventtime);

 private:
  DravikLoadCellSensor() = default;
  common::Status BuildConfig();
  value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples) const;

  printer::Printer* printer_ = nullptr;
  std::string name_;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string pin_;
  std::string sensor_type_ = "dlc";
  mutable std::mutex mu_;
  int sps_ = 0;
  std::int64_t last_error_count_ = 0;
  int consecutive_fails_ = 0;
  int sampling_holds_ = 0;
  bool stop_deferred_ = false;  // a stop came while held: the board still samples
  std::unique_ptr<bulk_sensor::FixedFreqReader> ffreader_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
  std::shared_ptr<serialhdl::CommandWrapper> query_dlc_cmd_;
  std::shared_ptr<serialhdl::CommandQueryWrapper> query_profile_cmd_;
};

using Constructor =
    std::function<common::Result<std::shared_ptr<DravikLoadCellSensor>>(const configfile::ConfigWrapper& config)>;
// The sensor types this component provides: "dlc".
std::map<std::string, Constructor> GetSensorTypes();

}  // namespace zelto::dravik_load_cell

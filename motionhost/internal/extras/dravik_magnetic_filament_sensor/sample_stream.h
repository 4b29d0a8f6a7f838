// The receiving end of the maker's magnetic filament sensor: a wheel turned by the
// filament, whose magnetic angle sensor reports the wheel's angle as a PWM signal that a
// microcontroller measures on one pin and streams in bulk messages. The receiver
// configures the capture, turns each measurement into a timed angle in degrees and hands
// them out in batches while it has clients; a collector gathers batches until its owner
// takes them.
//
// Threads: bulk messages queue up on the link's receive task; the batches, the start and
// stop of the stream and the clients run on the reactor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {

inline constexpr int kDefaultSps = 120;

// What the sensor and the collectors use of a receiver.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // The client gets every batch ({"data": [[print time, degrees, rounded], ...],
  // "errors": 0, "overflows": n}) and returns false to leave. The first starts the
  // stream.
  virtual common::Status AddClient(bulk_sensor::ClientCallback callback) = 0;
  virtual int SPS() const = 0;
  // A new rate; a running stream restarts at once with it.
  virtual void SetSPS(int sps) = 0;
  // The microcontroller's print time at a reactor time.
  virtual double EstimatedPrintTime(double eventtime) const = 0;
};

// One measurement: the clock's print time and the two PWM phases.
struct RawSample {
  double print_time = 0;
  std::uint32_t high_ticks = 0;
  std::uint32_t period_ticks = 0;
};

// The wheel's angle of a measurement, 0 to 360 degrees, or -1 for no signal (period 0).
double SampleDegrees(std::uint32_t high_ticks, std::uint32_t period_ticks);
// The angle rounded to nine decimals, ties to even (-1 stays -1).
double RoundDegrees(double degrees);

class DravikMagneticFilamentBulkDataReciever final : public SampleSource,
                                                     public std::enable_shared_from_this<DravikMagneticFilamentBulkDataReciever> {
 public:
  // Reads `pin` of the sensor's section.
  static common::Result<std::shared_ptr<DravikMagneticFilamentBulkDataReciever>> New(
      const configfile::ConfigWrapper& config);

  common::Status AddClient(bulk_sensor::ClientCallback callback) override;
  int SPS() const override { return sps_; }
  void SetSPS(int sps) override;
  double EstimatedPrintTime(double eventtime) const override { return mcu_->EstimatedPrintTime(eventtime); }

  // The bulk messages since the last batch as one batch message (the helper's batch
  // operation; public for tests).
  value::Value ProcessBatch();
  // The bulk messages as raw samples; counts the messages the sequence numbers skipped.
  std::vector<RawSample> ExtractSamples(const std::vector<msgproto::Params>& msgs);
  // For tests and other feeds: a bulk message as the link hands it over.
  void HandleBulkData(const msgproto::Params& params) { queue_->HandleData(params); }
  int Oid() const { return oid_; }
  int LastOverflows() const { return last_overflows_; }
  bool IsStarted() const { return batch_->IsStarted(); }

 private:
  DravikMagneticFilamentBulkDataReciever() = default;
  common::Status BuildConfig();
  common::Status StartMeasurements();
  common::Status FinishMeasurements();

  configfile::Printer* printer_ = nullptr;
  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string pin_;
  int sps_ = kDefaultSps;
  std::shared_ptr<bulk_sensor::BulkDataQueue> queue_;
  std::uint16_t last_sequence_ = 0;
  int last_overflows_ = 0;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_;
  std::shared_ptr<serialhdl::CommandWrapper> query_cmd_;
};

// Gathers the batches of a source until its owner takes them. Each entry is a batch's
// [print time, degrees, rounded].
class DravikMagneticFilamentSensorDataCollector final
    : public std::enable_shared_from_this<DravikMagneticFilamentSensorDataCollector> {
 public:
  static std::shared_ptr<DravikMagneticFilamentSensorDataCollector> New(std::shared_ptr<SampleSource> source);

  // Registers with the source once; a second start does nothing.
  common::Status StartCollecting();
  // The entries so far; collecting goes on.
  std::vector<value::Value> FlushSamples();
  // Stops and takes the entries; the registration ends with the next batch.
  std::vector<value::Value> StopCollecting();
  bool IsStarted() const;

 private:
  explicit DravikMagneticFilamentSensorDataCollector(std::shared_ptr<SampleSource> source)
      : source_(std::move(source)) {}
  bool OnSamples(const value::Value& msg, int registration);

  std::shared_ptr<SampleSource> source_;
  mutable std::mutex mu_;
  std::vector<value::Value> samples_;
  bool started_ = false;
  int registration_ = 0;  // of the client that collects
};

}  // namespace zelto::extras::dravik_magnetic_filament_sensor

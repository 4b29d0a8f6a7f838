// Timing of chips that sample at a fixed rate on their own oscillator: the bulk status
// of the microcontroller is polled once per batch, a decaying linear regression maps
// the microcontroller clock to the chip clock (the running sample count), and the
// queued bulk messages become timed samples decoded by a SampleFormat.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"

namespace zelto::extras::bulk_sensor {

inline constexpr int kMaxBulkMsgSize = 51;
// Status queries in a row that may fail before PullSamples reports the failure: a
// single lost reply is tried again at the next batch, with the samples still timed by
// the regression so far, rather than stopping the sensor for every client.
inline constexpr int kMaxMissedStatusQueries = 3;
inline constexpr const char* kBulkStatusFormat =
    "sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u possible_overflows=%hu";

// One decoded value of a record: integers (signed or unsigned), floats, booleans, texts.
using SampleValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
double SampleNumber(const SampleValue& v);
// A field unpacked as an integer (a raw reading or clock), exactly; a non-finite double
// and a text or flag read as 0.
std::int64_t SampleInt(const SampleValue& v);

// A record layout in the struct-format notation ("<hhh", ">I", "BBBBB").
class SampleFormat {
 public:
  static common::Result<SampleFormat> New(const std::string& format);
  int Size() const { return size_; }
  // Nothing when the record does not fit at `offset`.
  std::optional<std::vector<SampleValue>> UnpackFrom(const std::vector<std::uint8_t>& data, long offset) const;

 private:
  struct Part {
    char code;
    int count;
    int offset;
  };
  bool little_ = true;
  std::vector<Part> parts_;
  int size_ = 0;
};

struct Sample {
  double Time = 0;
  std::vector<SampleValue> Values;
};

// What the reader needs of a microcontroller; mcu::MCU is adapted to it.
class FixedFreqMCU {
 public:
  virtual ~FixedFreqMCU() = default;
  virtual std::uint64_t Clock32ToClock64(std::uint32_t clock32) const = 0;
  virtual double ClockToPrintTime(std::uint64_t clock) const = 0;
  virtual std::uint64_t SecondsToClock(double seconds) const = 0;
  // A status query: sends the command with the oid and waits for sensor_bulk_status.
  virtual common::Result<std::function<common::Result<msgproto::Params>(int oid)>> LookupStatusQuery(
      const std::string& cmd_format, int oid, std::shared_ptr<chelper::CommandQueue> queue) = 0;
  virtual std::shared_ptr<BulkDataQueue> NewBulkQueue(int oid) = 0;
};
std::shared_ptr<FixedFreqMCU> AdaptMcu(mcu::MCU& mcu);

class ClockSyncRegression {
 public:
  ClockSyncRegression(const FixedFreqMCU* mcu, double chip_clock_smooth, double decay = 0.05)
      : mcu_(mcu), ChipClockSmooth(chip_clock_smooth), Decay(decay) {}
  void Reset(double mcu_clock, double chip_clock);
  void Update(double mcu_clock, double chip_clock);
  // (base microcontroller clock, base chip clock, microcontroller ticks per chip tick)
  std::tuple<double, double, double> GetClockTranslation() const;
  void SetLastChipClock(double chip_clock);
  // (base print time, base chip clock, seconds per chip tick)
  std::tuple<double, double, double> GetTimeTranslation() const;

 private:
  const FixedFreqMCU* mcu_;

 public:
  double ChipClockSmooth;
  double Decay;
  double LastChipClock = 0;
  double LastExpMcuClock = 0;
  double McuClockAvg = 0, McuClockVariance = 0, ChipClockAvg = 0, ChipCovariance = 0;
};

class FixedFreqReader {
 public:
  static common::Result<std::unique_ptr<FixedFreqReader>> New(std::shared_ptr<FixedFreqMCU> mcu,
                                                              double chip_clock_smooth, const std::string& format);
  // From the microcontroller's configuration callback.
  common::Status SetupQueryCommand(const std::string& cmd_format, int oid,
                                   std::shared_ptr<chelper::CommandQueue> queue);
  // Any thread.
  std::int64_t GetLastOverflows() const;
  void NoteStart();
  void NoteEnd();
  common::Result<std::vector<Sample>> PullSamples();

  const SampleFormat& Format() const { return format_; }
  int SamplesPerBlock() const { return samples_per_block_; }
  std::int64_t LastSequence() const { return last_sequence_; }
  std::int64_t MaxQueryDuration() const { return max_query_duration_; }
  ClockSyncRegression& ClockSync() { return clock_sync_; }
  // The status update, public for tests.
  common::Status UpdateClock(bool reset);

 private:
  FixedFreqReader(std::shared_ptr<FixedFreqMCU> mcu, double smooth, SampleFormat format);

  std::shared_ptr<FixedFreqMCU> mcu_;
  ClockSyncRegression clock_sync_;
  SampleFormat format_;
  int bytes_per_sample_ = 0;
  int samples_per_block_ = 0;
  std::int64_t last_sequence_ = 0;
  std::int64_t max_query_duration_ = 0;
  int missed_status_queries_ = 0;
  mutable std::mutex mu_;
  std::int64_t last_overflows_ = 0;
  std::shared_ptr<BulkDataQueue> bulk_queue_;
  int oid_ = -1;
  std::function<common::Result<msgproto::Params>(int)> query_status_;
};

}  // namespace zelto::extras::bulk_sensor

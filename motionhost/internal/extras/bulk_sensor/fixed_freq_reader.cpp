/*
 * Turns the raw messages of a sensor that samples at its own steady rate into unpacked samples
 * with print times. The chip clock here is a running count of samples: UpdateClock pairs it with
 * the microcontroller clock from a status query, and a decaying regression fits the relation
 * between the two. PullSamples refreshes that fit, drains the queue and places each record by its
 * message sequence and index. SetupQueryCommand comes first, then NoteStart once per run before
 * repeated PullSamples calls, and NoteEnd discards what is left.
 */
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/format.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::bulk_sensor {

std::int64_t SampleInt(const SampleValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
  // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. Casting NaN or infinity to an integer
  // is undefined, hence the 0.
  if (const auto* d = std::get_if<double>(&v)) return std::isfinite(*d) ? static_cast<std::int64_t>(*d) : 0;
  return 0;
}

double SampleNumber(const SampleValue& v) {
  return std::visit(
      [](const auto& x) -> double {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return 0.;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1. : 0.;
        } else {
          return static_cast<double>(x);
        }
      },
      v);
}

namespace {
// Widths are fixed whatever the host: 'l' and 'L' take 4 bytes even where a C++ long has 8. A
// result of 0 marks an unsupported code.
int CodeSize(char c) {
  switch (c) {
    case '?': case 'b': case 'B': case 's': case 'x': return 1;
    case 'h': case 'H': return 2;
    case 'i': case 'l': case 'I': case 'L': case 'f': return 4;
    case 'q': case 'Q': case 'd': return 8;
    default: return 0;
  }
}

std::string Quote(const std::string& s) { return common::Sprintf("%q", s); }
}  // namespace

// Reads an optional byte order mark, then code letters, each with an optional decimal count after
// it. Fields are packed without padding: "<ihs3" puts i at offset 0, h at 4 and three text bytes
// at 6, for a size of 9.
common::Result<SampleFormat> SampleFormat::New(const std::string& format) {
  SampleFormat f;
  std::size_t i = 0;
  if (!format.empty()) {
    switch (format[0]) {
      case '<': case '=': f.little_ = true; i = 1; break;
      case '>': case '!': f.little_ = false; i = 1; break;
      default: break;
    }
  }
  while (i < format.size()) {
    const char code = format[i++];
    const int width = CodeSize(code);
    if (width == 0) {
      return common::Fail(common::Errorf("unsupported struct format code %s", Quote(std::string(1, code))));
    }
    std::int64_t count = 1;
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      count = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        count = count * 10 + (format[i++] - '0');
        // Tested after every digit, so a long run of digits cannot overflow the 64-bit count, and
        // the cast to int below keeps its value.
        if (count > (std::int64_t{1} << 30)) return common::Fail(common::Errorf("invalid struct format %s", Quote(format)));
      }
    }
    f.parts_.push_back({code, static_cast<int>(count), f.size_});
    f.size_ += static_cast<int>(count) * width;
  }
  // Formats such as "<" or "s0" parse but cover no bytes. They are refused because the reader
  // divides by the record size.
  if (f.size_ == 0) return common::Fail(common::Error("empty struct format"));
  return f;
}

// Returns nullopt when the whole record does not fit in data at offset. The negative test comes
// first, since the cast to an unsigned type would turn a negative offset into a huge one.
std::optional<std::vector<SampleValue>> SampleFormat::UnpackFrom(const std::vector<std::uint8_t>& data,
                                                                 long offset) const {
  if (offset < 0 || static_cast<std::size_t>(offset) + static_cast<std::size_t>(size_) > data.size()) {
    return std::nullopt;
  }
  std::vector<SampleValue> out;
  for (const auto& p : parts_) {
    const std::uint8_t* b = data.data() + offset + p.offset;
    // Pad bytes take up space but yield no value, so positions in the result can differ from
    // positions in the format: "xh" gives one value.
    if (p.code == 'x') continue;
    if (p.code == 's') {
      out.emplace_back(std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(p.count)));
      continue;
    }
    const int width = CodeSize(p.code);
    std::uint64_t raw = 0;
    for (int k = 0; k < width; ++k) {
      // Builds the number from its least significant byte up, whatever the byte order of the host.
      // Little-endian 34 12 and big-endian 12 34 both give 0x1234.
      const std::uint64_t byte = b[little_ ? k : width - 1 - k];
      raw |= byte << (8 * k);
    }
    switch (p.code) {
      case '?': out.emplace_back(raw != 0); break;
      // Narrowing to the signed type of the field's own width before widening extends the sign: a
      // raw 0xFF becomes -1, not 255. The h, i and l cases work the same way.
      case 'b': out.emplace_back(static_cast<std::int64_t>(static_cast<std::int8_t>(raw))); break;
      case 'h': out.emplace_back(static_cast<std::int64_t>(static_cast<std::int16_t>(raw))); break;
      case 'i': case 'l': out.emplace_back(static_cast<std::int64_t>(static_cast<std::int32_t>(raw))); break;
      case 'q': out.emplace_back(static_cast<std::int64_t>(raw)); break;
      case 'f': out.emplace_back(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(raw)))); break;
      case 'd': out.emplace_back(std::bit_cast<double>(raw)); break;
      default: out.emplace_back(raw); break;  // B, H, I, L, Q
    }
  }
  return out;
}

namespace {
// Presents a real MCU through the small interface the reader uses. It holds a plain reference, so
// the MCU must outlive the adapter and the readers that share it.
class McuAdapter final : public FixedFreqMCU {
 public:
  explicit McuAdapter(mcu::MCU& mcu) : mcu_(mcu) {}
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return mcu_.Clock32ToClock64(c); }
  double ClockToPrintTime(std::uint64_t c) const override { return mcu_.ClockToPrintTime(c); }
  std::uint64_t SecondsToClock(double s) const override { return mcu_.SecondsToClock(s); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string& cmd_format, int oid, std::shared_ptr<chelper::CommandQueue> queue) override {
    auto q = TRY(mcu_.LookupQueryCommand(cmd_format, kBulkStatusFormat, oid, std::move(queue)));
    // The closure owns q, which keeps the query command alive for as long as the reader holds the
    // function.
    return std::function<common::Result<msgproto::Params>(int)>(
        [q](int o) { return q->Send({msgproto::Value(o)}, 0, 0, false); });
  }
  std::shared_ptr<BulkDataQueue> NewBulkQueue(int oid) override { return BulkDataQueue::New(mcu_, oid); }

 private:
  mcu::MCU& mcu_;
};
}  // namespace

std::shared_ptr<FixedFreqMCU> AdaptMcu(mcu::MCU& mcu) { return std::make_shared<McuAdapter>(mcu); }

// Starts over from a single point. The zero LastChipClock tells GetClockTranslation that no
// samples have been timed since.
void ClockSyncRegression::Reset(double mcu_clock, double chip_clock) {
  McuClockAvg = mcu_clock;
  ChipClockAvg = chip_clock;
  McuClockVariance = ChipCovariance = LastChipClock = LastExpMcuClock = 0.;
}

// Exponentially weighted averages: both differences are taken against the old averages before
// these move. With a decay of 0.5, an average of 100, a variance of 0 and a new clock of 104, the
// difference is 4, the average becomes 102 and the variance 0.5 * (0 + 16 * 0.5) = 4.
void ClockSyncRegression::Update(double mcu_clock, double chip_clock) {
  const double d = Decay;
  const double diff_mcu = mcu_clock - McuClockAvg;
  McuClockAvg += d * diff_mcu;
  McuClockVariance = (1. - d) * (McuClockVariance + diff_mcu * diff_mcu * d);
  const double diff_chip = chip_clock - ChipClockAvg;
  ChipClockAvg += d * diff_chip;
  ChipCovariance = (1. - d) * (ChipCovariance + diff_mcu * diff_chip * d);
}

// Returns a microcontroller clock, the chip clock that belongs to it, and the microcontroller
// ticks per chip tick. Right after a reset the covariance is 0, and the slope is given as 0
// instead of dividing by it.
std::tuple<double, double, double> ClockSyncRegression::GetClockTranslation() const {
  const double inv_chip_freq = ChipCovariance == 0. ? 0. : McuClockVariance / ChipCovariance;
  if (LastChipClock == 0.) return {McuClockAvg, ChipClockAvg, inv_chip_freq};
  // Converge on the regression line over one smoothing window instead of jumping.
  const double s_chip = LastChipClock + ChipClockSmooth;
  const double s_mcu = McuClockAvg + (s_chip - ChipClockAvg) * inv_chip_freq;
  // Say the averages are 9000 and 900 with slope 10, the last chip clock is 1000 and the smoothing
  // window 100. The line reaches 11000 at chip clock 1100. If the last sample was placed at 9990
  // instead of 10000, the slope becomes (11000 - 9990) / 100 = 10.1, which meets the line at the
  // end of the window.
  return {LastExpMcuClock, LastChipClock, (s_mcu - LastExpMcuClock) / ChipClockSmooth};
}

void ClockSyncRegression::SetLastChipClock(double chip_clock) {
  // Must be read before LastChipClock changes, because it depends on it. The stored pair is where
  // the old translation put the last sample, and the next translation continues from that point,
  // so times do not jump between batches.
  auto [base_mcu, base_chip, inv] = GetClockTranslation();
  LastChipClock = chip_clock;
  LastExpMcuClock = base_mcu + (chip_clock - base_chip) * inv;
}

std::tuple<double, double, double> ClockSyncRegression::GetTimeTranslation() const {
  auto [base_mcu, base_chip, inv] = GetClockTranslation();
  auto to_clock = [](double c) { return static_cast<std::uint64_t>(std::round(c)); };
  const double base_time = mcu_->ClockToPrintTime(to_clock(base_mcu));
  // The length of one chip tick is taken as the difference of two print times, so any fixed offset
  // between clock and print time cancels out.
  const double per_tick = mcu_->ClockToPrintTime(to_clock(base_mcu + inv)) - base_time;
  return {base_time, base_chip, per_tick};
}

// clock_sync_ is built from the member mcu_, as the parameter has been moved from by then. The
// block size rounds down to whole records: a limit of 50 bytes with 6-byte records would give 8.
FixedFreqReader::FixedFreqReader(std::shared_ptr<FixedFreqMCU> mcu, double smooth, SampleFormat format)
    : mcu_(std::move(mcu)), clock_sync_(mcu_.get(), smooth), format_(std::move(format)) {
  bytes_per_sample_ = format_.Size();
  samples_per_block_ = kMaxBulkMsgSize / bytes_per_sample_;
}

common::Result<std::unique_ptr<FixedFreqReader>> FixedFreqReader::New(std::shared_ptr<FixedFreqMCU> mcu,
                                                                      double chip_clock_smooth,
                                                                      const std::string& format) {
  auto f = TRY(SampleFormat::New(format));
  return std::unique_ptr<FixedFreqReader>(new FixedFreqReader(std::move(mcu), chip_clock_smooth, std::move(f)));
}

// Until this has run there is neither a query nor a queue: UpdateClock then succeeds without doing
// anything, and PullSamples returns no samples.
common::Status FixedFreqReader::SetupQueryCommand(const std::string& cmd_format, int oid,
                                                  std::shared_ptr<chelper::CommandQueue> queue) {
  oid_ = oid;
  query_status_ = TRY(mcu_->LookupStatusQuery(cmd_format, oid, std::move(queue)));
  bulk_queue_ = mcu_->NewBulkQueue(oid);
  return common::Ok();
}

std::int64_t FixedFreqReader::GetLastOverflows() const {
  std::lock_guard lock(mu_);
  return last_overflows_;
}

void FixedFreqReader::NoteStart() {
  last_sequence_ = 0;
  missed_status_queries_ = 0;
  {
    std::lock_guard lock(mu_);
    last_overflows_ = 0;
  }
  // Messages left from an earlier run carry sequence numbers that would be misplaced against the
  // counters just reset.
  if (bulk_queue_) bulk_queue_->ClearQueue();
  max_query_duration_ = std::int64_t{1} << 31;
  // A failed query shows again, and is reported, at the next PullSamples.
  (void)UpdateClock(true);
  // The query above narrowed the limit to twice its own duration. Opening it again lets the next
  // measurement in as well, which gives the regression its second point even if that query is
  // slower.
  max_query_duration_ = std::int64_t{1} << 31;
}

void FixedFreqReader::NoteEnd() {
  if (bulk_queue_) bulk_queue_->ClearQueue();
}

common::Status FixedFreqReader::UpdateClock(bool reset) {
  if (!query_status_) return common::Ok();
  auto params = TRY(query_status_(oid_));
  auto get = [&](const char* k) { return msgproto::ParamInt(params, k); };
  const std::uint64_t mcu_clock = mcu_->Clock32ToClock64(static_cast<std::uint32_t>(get("clock")));
  // Extends the 16-bit counter to 64 bits by adding the distance modulo 65536. From 65534, a
  // reported 2 adds 4 and gives 65538. This holds as long as fewer than 65536 messages pass
  // between two queries.
  last_sequence_ += (get("next_sequence") - last_sequence_) & 0xFFFF;
  {
    std::lock_guard lock(mu_);
    last_overflows_ += (get("possible_overflows") - last_overflows_) & 0xFFFF;
  }
  const std::int64_t query_ticks = get("query_ticks");
  if (query_ticks > max_query_duration_) {
    // Skip measurements that took too long; widen the limit until one fits again.
    max_query_duration_ = std::max<std::int64_t>(2 * max_query_duration_,
                                                 static_cast<std::int64_t>(mcu_->SecondsToClock(0.000005)));
    return common::Ok();
  }
  max_query_duration_ = 2 * query_ticks;
  // Samples produced so far: those in full messages plus those still buffered on the
  // microcontroller. With sequence 10, 8 samples per block, 6-byte records and 18 bytes buffered,
  // this is 80 + 3 = 83, and the chip clock becomes 84.
  const std::int64_t msg_count = last_sequence_ * samples_per_block_ + get("buffered") / bytes_per_sample_;
  const double chip_clock = static_cast<double>(msg_count + 1);
  // Half the query duration is added so that the count is paired with the middle of the query.
  const double avg_mcu_clock = static_cast<double>(mcu_clock + static_cast<std::uint64_t>(query_ticks / 2));
  if (reset) {
    clock_sync_.Reset(avg_mcu_clock, chip_clock);
  } else {
    clock_sync_.Update(avg_mcu_clock, chip_clock);
  }
  return common::Ok();
}

common::Result<std::vector<Sample>> FixedFreqReader::PullSamples() {
  if (auto st = UpdateClock(false); !st) {
    // Failures are tolerated until kMaxMissedStatusQueries come in a row; one answered query sets
    // the count back to 0.
    if (++missed_status_queries_ >= kMaxMissedStatusQueries) return common::Fail(st.error());
    // The queued messages wait for the next answer, which times them afresh.
    return std::vector<Sample>{};
  }
  missed_status_queries_ = 0;
  std::vector<Sample> samples;
  if (!bulk_queue_) return samples;
  auto raw = bulk_queue_->PullQueue();
  if (raw.empty()) return samples;
  const std::int64_t last_sequence = last_sequence_;
  auto [time_base, chip_base, inv_freq] = clock_sync_.GetTimeTranslation();
  samples.reserve(raw.size() * static_cast<std::size_t>(samples_per_block_));
  std::int64_t seq = 0;
  std::int64_t last_index = 0;
  for (const auto& msg : raw) {
    // Reads the 16-bit distance as signed, as a message can lie on either side of the last queried
    // sequence. With last_sequence 65538 and a message numbered 65535, the masked value 65533
    // becomes -3, so seq is 65535. Distances must stay within about 32768 messages.
    const std::int64_t diff =
        static_cast<std::int16_t>(static_cast<std::uint16_t>((msgproto::ParamInt(msg, "sequence") - last_sequence) & 0xFFFF));
    seq = last_sequence + diff;
    std::vector<std::uint8_t> data;
    if (auto it = msg.find("data"); it != msg.end()) {
      if (it->second.IsBytes()) {
        data = it->second.ByteList();
      } else if (it->second.IsText()) {
        data.assign(it->second.Text().begin(), it->second.Text().end());
      }
    }
    // A message holds at most one frame of records: records past it would take the
    // chip clocks of the next message.
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(data.size()) / bytes_per_sample_, samples_per_block_);
    for (std::int64_t i = 0; i < count; ++i) {
      auto values = format_.UnpackFrom(data, static_cast<long>(i * bytes_per_sample_));
      if (!values) continue;
      // The sample's chip clock is its block start plus its index. With seq 10, 8 samples per
      // block and i = 3 it is 83; against a chip_base of 80 and 0.001 s per tick the sample lies
      // 0.003 s after time_base. A lost message therefore leaves a gap in time and does not shift
      // the samples after it.
      const double t =
          time_base + (static_cast<double>(seq * samples_per_block_) - chip_base + static_cast<double>(i)) * inv_freq;
      samples.push_back({t, std::move(*values)});
      last_index = i;
    }
  }
  // Anchors the next translation at the end of this batch. It comes after the loop because every
  // sample of one batch uses the same base and slope.
  clock_sync_.SetLastChipClock(static_cast<double>(seq * samples_per_block_ + last_index));
  return samples;
}

}  // namespace zelto::extras::bulk_sensor

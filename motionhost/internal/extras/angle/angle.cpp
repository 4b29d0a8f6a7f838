/*
 * Converts queued sensor records into timed, unwrapped angles. New wires up the device, helper,
 * calibration and batch helper, and BuildConfig later looks up the query command that
 * StartMeasurements needs. StartMeasurements fixes a start clock and a tick period, from which
 * ExtractSamples rebuilds the nominal clock of a record by its position in the stream.
 * ProcessBatch then pulls the queue, extracts, calibrates and packs the result, with the sequence
 * and angle counters carried from batch to batch.
 */
#include "motionhost/internal/extras/angle/angle.h"

#include <cmath>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::angle {

using configfile::Above;
using configfile::Default;

namespace {
constexpr double kBatchInterval = 0.1;
constexpr const char* kQueryFormat = "query_spi_angle oid=%c clock=%u rest_ticks=%u time_shift=%c";

class SpiView final : public AngleSpi {
 public:
  explicit SpiView(std::shared_ptr<bus::MCUSPI> spi) : spi_(std::move(spi)) {}
  bus::QueuePtr GetCommandQueue() const override { return spi_->GetCommandQueue(); }
  int GetOID() const override { return spi_->GetOID(); }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data) override { return spi_->SPITransfer(data); }

 private:
  std::shared_ptr<bus::MCUSPI> spi_;
};

// Forwards to an MCU held by reference, which must therefore outlive this view. Command lookups go
// through the bus adapter instead of the MCU itself.
class McuView final : public AngleMCU {
 public:
  explicit McuView(mcu::MCU& mcu) : mcu_(mcu), backend_(mcu) {}
  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) override {
    mcu_.AddConfigCmd(cmd, is_init, on_restart);
  }
  int CreateOid() override { return mcu_.CreateOid(); }
  void RegisterConfigCallback(std::function<common::Status()> cb) override { mcu_.RegisterConfigCallback(std::move(cb)); }
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(const std::string& format,
                                                                   bus::QueuePtr queue) override {
    return backend_.LookupCommand(format, std::move(queue));
  }
  common::Result<std::shared_ptr<bus::CommandQuerier>> LookupQueryCommand(const std::string& format,
                                                                         const std::string& response, int oid,
                                                                         bus::QueuePtr queue) override {
    return backend_.LookupQueryCommand(format, response, oid, std::move(queue), false);
  }
  std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int oid) override {
    return bulk_sensor::BulkDataQueue::New(mcu_, oid);
  }
  double EstimatedPrintTime(double eventtime) const override { return mcu_.EstimatedPrintTime(eventtime); }
  std::uint64_t PrintTimeToClock(double t) const override { return mcu_.PrintTimeToClock(t); }
  double ClockToPrintTime(std::uint64_t c) const override { return mcu_.ClockToPrintTime(c); }
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return mcu_.Clock32ToClock64(c); }
  // A simulated MCU is given a fixed 1 MHz, so the shift and tick calculations have a usable rate.
  double Frequency() const override { return mcu_.IsSimulated() ? 1000000. : mcu_.McuFreq(); }

 private:
  mcu::MCU& mcu_;
  bus::McuAdapter backend_;
};
}  // namespace

common::Result<std::pair<std::shared_ptr<AngleSpi>, std::shared_ptr<AngleMCU>>> BusSpi(
    const configfile::ConfigWrapper& config, const SensorDefinition& def) {
  auto spi = TRY(bus::NewMCUSPIFromConfig(config, def.spi_mode, {bus::SPIDefaultSpeed(def.spi_speed)}));
  // Checked before the dereference below, which needs a real MCU.
  if (spi->GetMcu() == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  std::shared_ptr<AngleMCU> mcu = std::make_shared<McuView>(*spi->GetMcu());
  // This moves spi away, so the MCU view has to be built from it beforehand.
  return std::make_pair(std::shared_ptr<AngleSpi>(std::make_shared<SpiView>(std::move(spi))), std::move(mcu));
}

common::Result<std::shared_ptr<Angle>> Angle::New(const configfile::ConfigWrapper& config, SpiFactory spi_factory) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<Angle> a(new Angle());
  a->printer_ = printer;
  a->sample_period_ = TRY(config.GetFloat("sample_period", Default(0.0004), Above(0.)));
  a->calibration_ = TRY(AngleCalibration::New(config));
  configfile::ChoiceMap choices;
  // Each type maps to itself, so GetChoice serves as a check of the name and the lookup by at()
  // below finds its entry.
  for (const auto& [type, def] : SensorTypes()) choices[type] = type;
  a->sensor_type_ = TRY(config.GetChoice("sensor_type", choices));
  const SensorDefinition& def = SensorTypes().at(a->sensor_type_);
  auto [spi, mcu] = TRY(spi_factory ? spi_factory(config, def) : BusSpi(config, def));
  a->spi_ = std::move(spi);
  a->mcu_ = std::move(mcu);
  a->oid_ = a->mcu_->CreateOid();
  // The context takes its oid by value, so CreateOid must come first. It borrows config by
  // pointer, which is sure to be valid only until New returns.
  HelperContext ctx{&config, printer, a->spi_, a->mcu_, a->oid_, configfile::SectionLastWord(config.GetName())};
  a->sensor_helper_ = TRY(def.factory(ctx));
  a->mcu_->AddConfigCmd(common::Sprintf("config_spi_angle oid=%d spi_oid=%d spi_angle_type=%s", a->oid_,
                                        a->spi_->GetOID(), a->sensor_type_));
  // The same all-zero query that FinishMeasurements sends, so sampling is off until
  // StartMeasurements asks for it.
  a->mcu_->AddConfigCmd(common::Sprintf("query_spi_angle oid=%d clock=0 rest_ticks=0 time_shift=0", a->oid_), false,
                        true);
  // The Angle owns mcu_, which receives this callback; a strong pointer here could keep both
  // alive. If the Angle is gone, the callback reports success.
  std::weak_ptr<Angle> weak = a;
  a->mcu_->RegisterConfigCallback([weak] {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  a->bulk_queue_ = a->mcu_->NewBulkQueue(a->oid_);
  a->batch_bulk_ = bulk_sensor::BatchBulkHelper::New(
      printer, bulk_sensor::WeakCallbacks(weak, &Angle::ProcessBatch, &Angle::StartMeasurements,
                                          &Angle::FinishMeasurements, kBatchInterval));
  const auto words = configfile::SectionWords(config.GetName());
  // Takes the second word, while the helper's chip name is the last: "angle a b" gives "a" here
  // and "b" there. A one-word section uses its whole name.
  a->name_ = words.size() >= 2 ? words[1] : config.GetName();
  value::Map start_reply;
  // The column names follow the order of the rows built in ProcessBatch.
  start_reply.Set("header", value::Value(std::vector<std::string>{"time", "angle"}));
  RETURN_IF_ERROR(a->batch_bulk_->AddMuxEndpoint("angle/dump_angle", "sensor", a->name_, std::move(start_reply)));
  return a;
}

common::Status Angle::BuildConfig() {
  // The shift starts at 0 and grows until 255 code steps reach 2 ms. At 1 MHz a shift of 2 covers
  // 1020 ticks, short of the 2000 needed, and 3 covers 2040. At 16 MHz the result is 7, as 255 *
  // 128 = 32640 ticks against 32000.
  double freq = std::trunc(mcu_->Frequency());
  // Written as a negation so that NaN is caught along with zero and negative rates.
  if (!(freq > 0.)) freq = 1000000.;
  // The smallest shift that lets the 8-bit time code span 2 ms.
  while (255. * std::ldexp(1., static_cast<int>(time_shift_)) / freq < 0.002) ++time_shift_;
  query_spi_angle_cmd_ = TRY(mcu_->LookupCommand(kQueryFormat, spi_->GetCommandQueue()));
  return common::Ok();
}

common::Status Angle::AddClient(bulk_sensor::ClientCallback cb) {
  RETURN_IF_ERROR(batch_bulk_->AddClient(std::move(cb)));
  return common::Ok();
}

value::Value Angle::GetStatus(double) {
  const auto t = sensor_helper_->GetTemperature();
  // Without a temperature the key stays present with an empty value.
  return value::Map{{"temperature", t ? value::Value(*t) : value::Value()}};
}

common::Status Angle::StartMeasurements() {
  logging::Infof("Starting angle '%s' measurements", name_);
  RETURN_IF_ERROR(sensor_helper_->Start());
  // Leftover messages carry sequence numbers of an earlier run and would be timed against the new
  // start clock.
  bulk_queue_->ClearQueue();
  // last_angle_ is not reset, so a new run unwraps from the last angle of the previous one.
  last_sequence_ = 0;
  // The 0.1 s lead gives the command time to reach the microcontroller before sampling is due.
  const double print_time = mcu_->EstimatedPrintTime(printer_->GetReactor()->Monotonic()) + 0.1;
  start_clock_ = mcu_->PrintTimeToClock(print_time);
  // The fraction of a tick is dropped: 0.0004 s at 1 MHz is 400 ticks. The same whole number is
  // sent and used in ExtractSamples, so both sides count equal periods.
  sample_ticks_ = static_cast<std::uint64_t>(sample_period_ * mcu_->Frequency());
  if (!query_spi_angle_cmd_) return common::Fail(errors::NewCommandError("Internal error: query_spi_angle command is not configured"));
  // The command carries the low 32 bits of the clock; start_clock_ keeps all 64 for the later time
  // calculation.
  query_spi_angle_cmd_->Send({msgproto::Value(oid_), msgproto::Value(static_cast<std::uint32_t>(start_clock_)),
                              msgproto::Value(static_cast<std::uint32_t>(sample_ticks_)),
                              msgproto::Value(static_cast<std::uint32_t>(time_shift_))},
                             0, start_clock_);
  return common::Ok();
}

common::Status Angle::FinishMeasurements() {
  if (query_spi_angle_cmd_) {
    query_spi_angle_cmd_->SendWaitAck(
        {msgproto::Value(oid_), msgproto::Value(std::uint32_t{0}), msgproto::Value(std::uint32_t{0}),
         msgproto::Value(std::uint32_t{0})},
        0, 0);
  }
  // Cleared after the acknowledged stop, to drop records that the ended run left behind.
  bulk_queue_->ClearQueue();
  sensor_helper_->ResetTemperature();
  logging::Infof("Stopped angle '%s' measurements", name_);
  return common::Ok();
}

double Angle::ClockToPrintTime(double clock) const {
  // The MCU converts whole ticks, so rounding keeps the error within half a tick.
  return mcu_->ClockToPrintTime(static_cast<std::uint64_t>(std::round(clock)));
}

// The time code has two meanings. For an absolute helper it is part of the chip's own counter and
// is compared with a predicted chip clock; otherwise it is a delay after the nominal clock, and
// the helper's static delay is subtracted as well.
std::pair<std::vector<AngleSample>, int> Angle::ExtractSamples(const std::vector<msgproto::Params>& msgs) {
  const bool absolute = sensor_helper_->IsTcodeAbsolute();
  double last_chip_mcu_clock = 0., last_chip_clock = 0., chip_freq = 0., inv_chip_freq = 0., static_delay = 0.;
  std::uint64_t shift = 0;
  if (absolute) {
    std::tie(last_chip_mcu_clock, last_chip_clock, chip_freq) = sensor_helper_->GetTcodeParams();
    // A zero chip frequency gives a zero factor, which cancels the correction and leaves the
    // nominal clock.
    inv_chip_freq = chip_freq != 0. ? 1. / chip_freq : 0.;
  } else {
    shift = time_shift_;
    static_delay = sensor_helper_->GetStaticDelay();
  }
  std::vector<AngleSample> samples;
  samples.reserve(msgs.size() * kRecordsPerMessage);
  int errors = 0;
  std::int64_t last_sequence = last_sequence_, last_angle = last_angle_;
  for (const auto& msg : msgs) {
    const std::int64_t seq = msgproto::ParamInt(msg, "sequence") & 0xFFFF;
    // Extends the 16-bit counter: from 65535, a received 2 adds 3 and gives 65538. Lost messages
    // thus move time forward rather than shifting later records, as long as the gap stays below
    // 65536 messages.
    last_sequence += (seq - last_sequence) & 0xFFFF;
    bus::Bytes data;
    if (auto it = msg.find("data"); it != msg.end()) {
      if (it->second.IsBytes()) {
        data = it->second.ByteList();
      } else if (it->second.IsText()) {
        data.assign(it->second.Text().begin(), it->second.Text().end());
      }
    }
    // A message holds at most one frame of records: more would take the reading slots
    // of the next message.
    const std::size_t count = std::min<std::size_t>(data.size() / 3, kRecordsPerMessage);
    // An incomplete record at the end is ignored. Missing data gives no records, though the
    // sequence has already advanced.
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t tcode = data[i * 3];
      // This code marks a failed reading. Its slot still counts through i, so the records after it
      // keep their times, and the angle is left untouched.
      if (tcode == 0xFF) {
        ++errors;
        continue;
      }
      const std::int64_t raw = data[i * 3 + 1] | (static_cast<std::int64_t>(data[i * 3 + 2]) << 8);
      // Takes the shorter way round: from 65530 to raw 4 the difference is 10, giving 65540; from
      // 4 to raw 65530 it becomes -10, giving -6. The shaft must therefore turn less than half a
      // turn between good readings.
      std::int64_t diff = (raw - last_angle) & 0xFFFF;
      if (diff >= 0x8000) diff -= 0x10000;
      last_angle += diff;
      // Counts sample periods since the start: sequence 2, record 3 and 400 ticks per sample give
      // 2 * 17 + 3 = 37 periods, or 14800 ticks.
      const std::uint64_t mclock =
          start_clock_ + static_cast<std::uint64_t>(kRecordsPerMessage * last_sequence + static_cast<std::int64_t>(i)) *
                             sample_ticks_;
      double sclock = 0.;
      if (absolute) {
        // Predicts the chip clock at the nominal time from the helper's last pair of matching
        // clocks.
        const auto chip_mclock = static_cast<std::int64_t>(
            last_chip_clock +
            static_cast<double>(static_cast<std::int64_t>((static_cast<double>(mclock) - last_chip_mcu_clock) * chip_freq + 0.5)));
        // One code step is 1024 chip ticks, compared modulo 65536. Code 0 against a prediction of
        // 65000 gives 536, not -65000; after the fixed 2048 is taken off, the sample lies 1512
        // chip ticks before the nominal clock.
        std::int64_t cdiff = (static_cast<std::int64_t>(tcode) * 1024 - chip_mclock) & 0xFFFF;
        if (cdiff & 0x8000) cdiff -= 0x10000;
        sclock = static_cast<double>(mclock) + static_cast<double>(cdiff - 2048) * inv_chip_freq;
      } else {
        // The code counts units of 2^shift ticks: with shift 3, code 10 means 80 ticks after the
        // nominal clock.
        sclock = static_cast<double>(mclock) + static_cast<double>(static_cast<std::uint64_t>(tcode) << shift);
      }
      const double time = std::nearbyint(1000000. * (ClockToPrintTime(sclock) - static_delay)) / 1000000.;
      samples.push_back({time, last_angle});
    }
  }
  // Stored for the next batch, so that sequence and angle continue across the boundary.
  last_sequence_ = last_sequence;
  last_angle_ = last_angle;
  return {std::move(samples), errors};
}

common::Result<value::Value> Angle::ProcessBatch() {
  // Must precede ExtractSamples, which reads the clock parameters. If the update fails, the
  // messages have not been pulled and remain queued.
  if (sensor_helper_->IsTcodeAbsolute()) RETURN_IF_ERROR(sensor_helper_->UpdateClock());
  const auto msgs = bulk_queue_->PullQueue();
  if (msgs.empty()) return value::Value(value::Map{});
  auto [samples, errors] = ExtractSamples(msgs);
  if (samples.empty()) {
    // A batch of failed readings still reports how many failed.
    if (errors == 0) return value::Value(value::Map{});
    return value::Value(value::Map{{"data", value::List{}}, {"errors", errors}, {"position_offset", value::Value()}});
  }
  // Corrects the angles in place, so it has to run before the rows are copied out below.
  const std::optional<double> offset = calibration_->ApplyCalibration(samples);
  value::List data;
  data.reserve(samples.size());
  for (const auto& s : samples) data.push_back(value::Value(value::List{value::Value(s.Time), value::Value(s.Angle)}));
  return value::Value(value::Map{{"data", value::Value(std::move(data))},
                                 {"errors", errors},
                                 {"position_offset", offset ? value::Value(*offset) : value::Value()}});
}

void Register() {
  printer::RegisterModule("angle", printer::Module{nullptr, [](const configfile::ConfigWrapper& c)
                                                                -> common::Result<configfile::ObjectPtr> {
                                                     // No SPI factory is passed, which makes New use
                                                     // BusSpi.
                                                     return configfile::ObjectPtr(TRY(Angle::New(c)));
                                                   }});
}

}  // namespace zelto::extras::angle

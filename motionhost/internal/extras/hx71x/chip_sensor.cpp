/*
 * Runs the host side of a converter's sample stream, from the board's configuration commands to
 * the rows clients receive. A chip type sets the printer, name, MCU and oid, then calls
 * InitCommon, which creates the reader and the batch driver and queues the commands; BuildConfig
 * later looks up the query command. One query both starts and stops the stream: a non-zero
 * rest_ticks starts it, zero stops it. Samples go from the reader through ConvertSamples into
 * BatchMessage, and the error count raised on the way is the one GetStatus reports.
 */
#include "motionhost/internal/extras/hx71x/chip_sensor.h"

#include <cmath>
#include <variant>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::hx71x {

namespace {
// In seconds. It paces the batch driver and also sizes the reader, so the two stay in step: at 80
// samples per second the reader is given 80 * 0.1 * 2 = 16.
constexpr double kBatchInterval = 0.1;
}  // namespace

// nearbyint follows the current rounding mode, which by default sends ties to even. With 6 digits
// 1.0000004 becomes 1000000.4, then 1000000, then 1.0.
double RoundToN(double v, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::nearbyint(v * scale) / scale;
}

common::Status ChipSensor::InitCommon(double sps, const std::string& config_cmd) {
  // Two batches of samples smooth the clock regression.
  ffreader_ = TRY(bulk_sensor::FixedFreqReader::New(bulk_sensor::AdaptMcu(*mcu_), sps * kBatchInterval * 2, "<i"));
  // The callbacks hold only a weak pointer, so they do not keep the sensor alive. The object must
  // already be owned by a shared_ptr here; in a constructor this pointer would be empty.
  std::weak_ptr<ChipSensor> weak = weak_from_this();
  auto cfg = bulk_sensor::WeakCallbacks(weak, &ChipSensor::ProcessBatch, &ChipSensor::StartMeasurements,
                                        &ChipSensor::FinishMeasurements, kBatchInterval);
  batch_bulk_ = bulk_sensor::BatchBulkHelper::New(printer_, std::move(cfg));
  mcu_->AddConfigCmd(config_cmd);
  // A board found already configured must not go on streaming into a new host.
  mcu_->AddConfigCmd(common::Sprintf("query_%s oid=%d rest_ticks=0", stem_, oid_), false, true);
  // The command lookup is put off to this callback. A sensor that is gone by then has nothing to
  // configure, which counts as success.
  mcu_->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  return common::Ok();
}

common::Result<std::string> ChipSensor::SetupSpi(const configfile::ConfigWrapper& config, int default_speed,
                                                 const std::string& chip, std::shared_ptr<bus::MCUSPI>* spi) {
  *spi = TRY(bus::NewMCUSPIFromConfig(config, 1, {bus::SPIDefaultSpeed(default_speed)}));
  mcu_ = (*spi)->GetMcu();
  if (mcu_ == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: pin chip does not support %s", stem_));
  }
  oid_ = mcu_->CreateOid();
  const std::string drdy_text = TRY(config.Get("data_ready_pin"));
  auto pins = printer_->LookupAs<pins::PrinterPins>("pins");
  if (!pins) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  auto drdy = TRY(pins->LookupPin(drdy_text, false, false));
  // The upcast makes the two pointers comparable. The board reads the chip without the host, so it
  // needs both the bus and the data-ready pin at hand.
  if (drdy->Chip != static_cast<pins::Chip*>(mcu_)) {
    return common::Fail(
        errors::NewConfigError("%s config error: SPI communication and data_ready_pin must be on the same MCU", chip));
  }
  return drdy->Pin;
}

common::Status ChipSensor::BuildConfig() {
  auto queue = ConfigQueue();
  query_cmd_ = TRY(mcu_->LookupCommand(QueryFormat(), queue));
  RETURN_IF_ERROR(ffreader_->SetupQueryCommand("query_" + stem_ + "_status oid=%c", oid_, queue));
  return BuildConfigExtra();
}

value::Value ChipSensor::GetStatus(double) const {
  return value::Map{{"errors", last_error_count_.load()},
                    {"overflows", ffreader_->GetLastOverflows()},
                    {"sample_rate", SampleRateStatus()}};
}

common::Status ChipSensor::AddClient(bulk_sensor::ClientCallback cb) {
  RETURN_IF_ERROR(batch_bulk_->AddClient(std::move(cb)));
  return common::Ok();
}

void ChipSensor::SetupTriggerAnalog(int trigger_oid) {
  mcu_->AddConfigCmd(common::Sprintf("%s_attach_trigger_analog oid=%d trigger_analog_oid=%d", stem_, oid_, trigger_oid),
                     true);
}

// The counters are cleared before the chip is set up, and the chip is set up before the board is
// told to poll it. At 80 samples per second on a 16 MHz clock the interval is 16000000 / 800 =
// 20000 ticks.
common::Status ChipSensor::StartMeasurements() {
  ResetCounters();
  RETURN_IF_ERROR(SetupChip());
  // The board polls the chip ten times per sample period.
  const std::uint64_t ticks = mcu_->SecondsToClock(1.0 / (10 * SamplesPerSecond()));
  if (!query_cmd_) return common::Fail(errors::NewCommandError("%s", MissingQueryText()));
  query_cmd_->Send({oid_, static_cast<std::uint32_t>(ticks)});
  logging::Infof("%s starting '%s' measurements", log_name_, name_);
  ffreader_->NoteStart();
  return common::Ok();
}

common::Status ChipSensor::FinishMeasurements() {
  // After a shutdown no stop command is sent and the reader is not told of an end.
  if (printer_->IsShutdown()) return common::Ok();
  if (!query_cmd_) return common::Fail(errors::NewCommandError("%s", MissingQueryText()));
  // Unlike the start, the stop waits for the board's acknowledgement before the reader is told
  // that the stream has ended.
  query_cmd_->SendWaitAck({oid_, 0u});
  ffreader_->NoteEnd();
  logging::Infof("%s finished '%s' measurements", log_name_, name_);
  return common::Ok();
}

common::Status ChipSensor::Restart() {
  RETURN_IF_ERROR(FinishMeasurements());
  return StartMeasurements();
}

value::List ChipSensor::ConvertSamples(const std::vector<bulk_sensor::Sample>& samples) {
  value::List rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    if (s.Values.empty()) continue;
    const std::int64_t reading = bulk_sensor::SampleInt(s.Values[0]);
    const Reading verdict = CheckReading(reading);
    // The rows gathered before this reading are still returned; the samples after it are not even
    // checked, so they add no errors.
    if (verdict == Reading::kStopBatch) break;
    if (verdict == Reading::kSkip) continue;
    // Scaling by a power of two is exact, so only the rounding to 9 decimals can change the value:
    // 4194304 gives 0.5 and -8388608 gives -1.0.
    const double fraction = RoundToN(std::ldexp(static_cast<double>(reading), -23), 9);
    rows.push_back(value::List{RoundToN(s.Time, 6), reading, fraction});
  }
  return rows;
}

value::Value ChipSensor::BatchMessage(value::List data) const {
  return value::Map{{"data", std::move(data)},
                    {"errors", last_error_count_.load()},
                    {"overflows", ffreader_->GetLastOverflows()}};
}

common::Result<value::Value> ChipSensor::ProcessBatch() {
  const auto samples = TRY(ffreader_->PullSamples());
  // The samples are converted before BatchMessage reads the error count, so errors found in this
  // batch are already in its message.
  return BatchMessage(ConvertSamples(samples));
}

}  // namespace zelto::extras::hx71x

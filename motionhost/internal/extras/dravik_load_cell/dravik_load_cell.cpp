/*
 * Configures a load-cell converter on a board and turns the readings it streams into timed rows
 * for the batch driver's clients. New registers the configuration, the commands and the endpoint;
 * the command handles are looked up later, when the board's configuration is built, so code that
 * sends checks them for null first. The batch driver then calls StartMeasurements, ProcessBatch at
 * each interval, and FinishMeasurements. Sampling is steered by one command, whose rest_ticks is
 * the period between samples, with 0 to stop. `mu_` is held only around the shared counters and
 * the rate, not while a command is sent.
 */
#include "motionhost/internal/extras/dravik_load_cell/dravik_load_cell.h"

#include <cmath>
#include <limits>
#include <variant>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::dravik_load_cell {

namespace {

// The format strings must match the board's message definitions, because the lookups in
// BuildConfig go by them.
constexpr const char* kQueryFormat = "query_dlc oid=%c rest_ticks=%u";
constexpr const char* kProfileFormat = "query_dlc_profile oid=%c reset=%c";
constexpr const char* kProfileResponse =
    "dlc_profile oid=%c active=%c wake_count=%u sample_count=%u total_ticks=%u max_ticks=%u max_lateness_ticks=%u";
constexpr const char* kStatusFormat = "query_dlc_status oid=%c";
// In seconds: at the default 250 samples a second a batch holds about 25 samples.
constexpr double kBatchInterval = 0.1;
// Batches in a row with new overflows after which the stream is restarted.
constexpr int kMaxConsecutiveFails = 4;
// What one sample costs on a serial link: a bulk message of 8 records is one block of
// about 59 bytes (48 bytes of records, the message's id, oid, sequence and length, and
// the block's framing), 10 bits to a byte.
constexpr double kSerialBitsPerSample = 59.0 * 10 / 8;
// The share of a serial link the samples may take; steps and replies need the rest.
constexpr double kLinkShare = 0.5;

// Gives a reply's field as a double, whether it came as a double or an integer; a field that is
// absent or not a number counts as 0.
double ParamFloat(const msgproto::Params& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end()) return 0;
  if (const auto* d = std::get_if<double>(&it->second.v)) return *d;
  std::int64_t i = 0;
  return msgproto::IntegerValue(it->second, &i) ? static_cast<double>(i) : 0;
}

}  // namespace

// Reads the options, claims the pin and registers everything the sensor needs with its board, the
// G-code dispatcher and the web hooks. Any step that fails returns its error at once. Nothing is
// sent from here; that waits for the configuration and the first client.
common::Result<std::shared_ptr<DravikLoadCellSensor>> DravikLoadCellSensor::New(
    const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<DravikLoadCellSensor> s(new DravikLoadCellSensor());
  s->printer_ = printer;
  // The last word of the section name is the sensor's name, so "dlc_test lc1" gives "lc1", the
  // value that LOAD_CELL= selects by.
  s->name_ = configfile::SectionLastWord(config.GetName());
  const std::string pin_text = TRY(config.Get("sensor_pin"));
  auto pins = printer->LookupAs<pins::PrinterPins>("pins");
  if (!pins) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  auto params = TRY(pins->LookupPin(pin_text, false, false));
  auto* m = dynamic_cast<mcu::MCU*>(params->Chip);
  if (m == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip does not support load cell"));
  const int rate = TRY(config.GetInt("sample_rate", configfile::Default(250), configfile::Min(kMinSampleRate),
                                     configfile::Max(kMaxSampleRate)));
  s->mcu_ = m;
  s->pin_ = params->Pin;
  s->sps_ = rate;
  s->oid_ = m->CreateOid();
  // Two batches of samples smooth the clock regression.
  s->ffreader_ = TRY(bulk_sensor::FixedFreqReader::New(bulk_sensor::AdaptMcu(*m), rate * kBatchInterval * 2, "<IH"));
  // The callbacks go to a helper the sensor itself owns. A shared pointer in them would make a
  // cycle that keeps both alive, so they hold a weak one and do nothing once the sensor is gone.
  std::weak_ptr<DravikLoadCellSensor> weak = s;
  bulk_sensor::BatchBulkConfig cfg;
  cfg.BatchCallback = [weak](double eventtime) -> common::Result<value::Value> {
    auto self = weak.lock();
    return self ? self->ProcessBatch(eventtime) : common::Result<value::Value>(value::Value());
  };
  cfg.StartCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->StartMeasurements() : common::Ok();
  };
  cfg.StopCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->FinishMeasurements() : common::Ok();
  };
  cfg.BatchInterval = kBatchInterval;
  s->batch_bulk_ = bulk_sensor::BatchBulkHelper::New(printer, std::move(cfg));
  m->AddConfigCmd(common::Sprintf("config_dlc oid=%d sensor_pin=%s ", s->oid_, s->pin_));
  // An already configured board must not go on streaming into a new host.
  m->AddConfigCmd(common::Sprintf("query_dlc oid=%d rest_ticks=0", s->oid_), false, true);
  // The command lookups are put off to this callback, so `query_dlc_cmd_` and `query_profile_cmd_`
  // stay null until it has run.
  m->RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });

  auto gcode = printer->LookupAs<gcode::GCodeDispatch>("gcode");
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handlers below hold a plain pointer, so the sensor must live as long as they can be
  // called.
  DravikLoadCellSensor* self = s.get();
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "LOAD_CELL_PROFILE", "LOAD_CELL", s->name_, [self](gcode::GCodeCommand& g) { return self->CmdLoadCellProfile(g); },
      "Report load-cell MCU sampling cost"));
  RETURN_IF_ERROR(gcode->RegisterMuxCommand(
      "SET_LOAD_CELL_SAMPLE_RATE", "LOAD_CELL", s->name_,
      [self](gcode::GCodeCommand& g) { return self->CmdSetSampleRate(g); }, "Set the load-cell sample rate"));
  auto wh = printer->LookupAs<webhooks::WebHooks>("webhooks");
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  RETURN_IF_ERROR(wh->RegisterMuxEndpoint("load_cell/set_sample_rate", "load_cell", s->name_,
                                          [self](webhooks::WebRequest& req) { return self->HandleSetSampleRate(req); }));
  return s;
}

// Stops at the first lookup that fails, leaving the later handles unset. The profile query and the
// reader's status query each get a command queue of their own.
common::Status DravikLoadCellSensor::BuildConfig() {
  query_dlc_cmd_ = TRY(mcu_->LookupCommand(kQueryFormat));
  query_profile_cmd_ = TRY(mcu_->LookupQueryCommand(kProfileFormat, kProfileResponse, oid_, mcu_->AllocCommandQueue()));
  return ffreader_->SetupQueryCommand(kStatusFormat, oid_, mcu_->AllocCommandQueue());
}

int DravikLoadCellSensor::GetSamplesPerSecond() const {
  std::lock_guard lock(mu_);
  return sps_;
}

value::Value DravikLoadCellSensor::GetStatus(double) const {
  std::lock_guard lock(mu_);
  return value::Map{{"errors", last_error_count_}, {"overflows", ffreader_->GetLastOverflows()}, {"sample_rate", sps_}};
}

common::Status DravikLoadCellSensor::AddClient(bulk_sensor::ClientCallback cb) {
  RETURN_IF_ERROR(batch_bulk_->AddClient(std::move(cb)));
  return common::Ok();
}

// Names both objects by oid in a configuration command, queued with the board's other
// configuration rather than sent at once.
void DravikLoadCellSensor::SetupTriggerAnalog(int trigger_oid) {
  mcu_->AddConfigCmd(common::Sprintf("dlc_attach_trigger_analog oid=%d trigger_analog_oid=%d", oid_, trigger_oid), true);
}

std::string DravikLoadCellSensor::LookupSensorError(int code) const {
  return common::Sprintf("Unknown Dravik load-cell error %d", code);
}

// At 250000 baud, half the link is 125000 bits a second; divided by 73.75 bits a sample that is
// 1694.9, cut to 1694. A very slow link is raised to the minimum of 10, so the allowed range is
// never empty. A link without a known baud rate gets the full 100001.
int DravikLoadCellSensor::MaxSampleRate() const {
  mcu::MCUConnectHelper* conn = mcu_->GetConnHelper();
  const int baud = conn != nullptr ? conn->GetSerialport().second : 0;
  if (baud <= 0) return kMaxSampleRate;
  const double rate = kLinkShare * baud / kSerialBitsPerSample;
  return std::max(kMinSampleRate, std::min(kMaxSampleRate, static_cast<int>(rate)));
}

common::Status DravikLoadCellSensor::StartMeasurements() {
  int rate = 0;
  {
    std::lock_guard lock(mu_);
    consecutive_fails_ = 0;
    last_error_count_ = 0;
    // The new stream takes over the sampling, so a stop put off earlier must no longer be carried
    // out by the last release.
    stop_deferred_ = false;
    rate = sps_;
  }
  // The period in board clock ticks: on a 16 MHz board, 250 samples a second give 64000.
  const std::uint64_t ticks = mcu_->SecondsToClock(1.0 / rate);
  if (query_dlc_cmd_) query_dlc_cmd_->Send({oid_, static_cast<std::uint32_t>(ticks)});
  logging::Infof("%s starting '%s' measurements", sensor_type_, name_);
  ffreader_->NoteStart();
  return common::Ok();
}

// Stops the board unless a hold is in force, in which case the stop is noted for HoldSampling to
// carry out. The host's reader is ended either way, so while held only the board goes on. After a
// shutdown nothing is sent or logged.
common::Status DravikLoadCellSensor::FinishMeasurements() {
  if (printer_->IsShutdown()) return common::Ok();
  bool held = false;
  {
    // The hold count is read and the deferral stored under one lock, so a release on another
    // thread cannot fall between the two.
    std::lock_guard lock(mu_);
    held = sampling_holds_ > 0;
    stop_deferred_ = held;
  }
  if (held) {
    logging::Infof("%s '%s' keeps sampling for the descent that relies on it", sensor_type_, name_);
  } else if (query_dlc_cmd_) {
    query_dlc_cmd_->SendWaitAck({oid_, 0u});
  }
  ffreader_->NoteEnd();
  logging::Infof("%s finished '%s' measurements", sensor_type_, name_);
  return common::Ok();
}

// Takes or drops one hold. With two holds and a stream that ended meanwhile, the first release
// leaves the count at 1 and sends nothing; the second reaches 0 and sends the deferred stop.
void DravikLoadCellSensor::HoldSampling(bool hold) {
  const bool streaming = batch_bulk_->IsStarted();
  bool stop = false;
  {
    std::lock_guard lock(mu_);
    // Clamped at 0, so an extra release cannot cancel out a later hold.
    sampling_holds_ = std::max(0, sampling_holds_ + (hold ? 1 : -1));
    // A stream stopped meanwhile and not started again leaves the board sampling.
    stop = sampling_holds_ == 0 && stop_deferred_ && !streaming;
    // Cleared with the last release, so a further release does not send the stop again.
    if (sampling_holds_ == 0) stop_deferred_ = false;
  }
  if (stop && query_dlc_cmd_ && !printer_->IsShutdown()) query_dlc_cmd_->Send({oid_, 0u});
}

// Turns raw records of a 32-bit clock and a 16-bit reading into rows of print time and value. A
// record with fields missing is read as 0 there.
value::List DravikLoadCellSensor::ConvertSamples(const std::vector<bulk_sensor::Sample>& samples) const {
  value::List rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    const std::int64_t clock32 = s.Values.size() > 0 ? bulk_sensor::SampleInt(s.Values[0]) : 0;
    const std::int64_t reading = s.Values.size() > 1 ? bulk_sensor::SampleInt(s.Values[1]) : 0;
    // The 32-bit clock wraps, after about 268 seconds at 16 MHz, so it is widened to 64 bits
    // before it becomes a time; otherwise times would jump back at each wrap.
    const std::uint64_t clock = mcu_->Clock32ToClock64(static_cast<std::uint32_t>(clock32));
    // Whole microseconds, ties to the even one.
    const double t = std::nearbyint(mcu_->ClockToPrintTime(clock) * 1e6) / 1e6;
    // No scaling is applied here, so the reading fills both value columns.
    rows.push_back(value::List{t, reading, reading});
  }
  return rows;
}

// Pulls the samples gathered since the last call and counts the batches in a row that brought new
// overflows. The count must exceed 4, so the fifth such batch restarts the stream; one batch
// without new overflows sets it back to 0.
common::Result<value::Value> DravikLoadCellSensor::ProcessBatch(double) {
  // Read before the pull, because PullSamples may raise the count that is compared below.
  const std::int64_t prev_overflows = ffreader_->GetLastOverflows();
  const auto samples = TRY(ffreader_->PullSamples());
  value::List data = ConvertSamples(samples);
  const std::int64_t overflows = ffreader_->GetLastOverflows();
  bool restart = false;
  std::int64_t errors = 0;
  {
    std::lock_guard lock(mu_);
    if (overflows <= prev_overflows) {
      consecutive_fails_ = 0;
    } else if (++consecutive_fails_ > kMaxConsecutiveFails) {
      logging::Errorf("%s: Forced sensor restart due to overflows", name_);
      restart = true;
    }
    errors = last_error_count_;
  }
  if (restart) {
    // Done after the lock is released: both calls take `mu_` themselves, and a std::mutex locked
    // twice by one thread would hang.
    RETURN_IF_ERROR(FinishMeasurements());
    RETURN_IF_ERROR(StartMeasurements());
  }
  // The samples pulled before a restart are still delivered. The overflow count is read again
  // here, so after a restart it is the new stream's.
  return value::Value(value::Map{{"data", std::move(data)},
                                 {"errors", errors},
                                 {"overflows", ffreader_->GetLastOverflows()}});
}

// A refused rate changes nothing, and the current rate returns early without a command or a log
// line. While streaming the board is told the new period without a stop between; otherwise the
// rate is only stored, and StartMeasurements sends it.
common::Status DravikLoadCellSensor::SetSampleRate(int rate) {
  const int max = MaxSampleRate();
  if (rate < kMinSampleRate || rate > max) {
    return common::Fail(
        errors::NewCommandError("Load-cell sample rate must be between %d and %d", kMinSampleRate, max));
  }
  if (rate == GetSamplesPerSecond()) return common::Ok();
  if (batch_bulk_->IsStarted() && query_dlc_cmd_) {
    query_dlc_cmd_->SendWaitAck({oid_, static_cast<std::uint32_t>(mcu_->SecondsToClock(1.0 / rate))});
  }
  {
    std::lock_guard lock(mu_);
    sps_ = rate;
  }
  // Keeps the smoothing at two batches of samples, as New set it: at 500 Hz that is 100 samples.
  ffreader_->ClockSync().ChipClockSmooth = rate * kBatchInterval * 2;
  // The reader begins again as at a start, since the samples now come at another spacing.
  if (batch_bulk_->IsStarted()) ffreader_->NoteStart();
  logging::Infof("%s load-cell sample rate set to %d Hz", name_, rate);
  return common::Ok();
}

common::Status DravikLoadCellSensor::CmdSetSampleRate(gcode::GCodeCommand& gcmd) {
  // These bounds are the fixed ones; the link's lower limit is checked in SetSampleRate. So
  // RATE=5000 passes here but is refused there on a 250000-baud link.
  const auto rate = TRY(gcmd.GetIntOpts("RATE", 0, false,
                                        {gcode::Min(kMinSampleRate), gcode::Max(kMaxSampleRate)}));
  RETURN_IF_ERROR(SetSampleRate(static_cast<int>(rate)));
  gcmd.RespondInfo(common::Sprintf("Load-cell %s sample rate: %d Hz", name_, GetSamplesPerSecond()), true);
  return common::Ok();
}

common::Status DravikLoadCellSensor::HandleSetSampleRate(webhooks::WebRequest& req) {
  const std::int64_t rate = TRY(req.GetInt("sample_rate"));
  // Checked before the value is narrowed to int: 4294967306 would otherwise turn into 10 and pass
  // as a valid rate.
  if (rate < std::numeric_limits<int>::min() || rate > std::numeric_limits<int>::max()) {
    return common::Fail(
        errors::NewCommandError("Load-cell sample rate must be between %d and %d", kMinSampleRate, MaxSampleRate()));
  }
  // Gives up, instead of waiting for ever, once the reactor has stopped and the
  // connection is gone.
  RETURN_IF_ERROR(webhooks::RunOnReactor(*printer_, req.GetClientConnection(),
                                         [this, rate] { return SetSampleRate(static_cast<int>(rate)); }));
  return req.Send(value::Map{{"sample_rate", GetSamplesPerSecond()}});
}

// Asks the board for its counters and converts ticks to microseconds with the board's clock rate.
// RESET defaults to 1, so a plain call also clears the counters on the board.
common::Status DravikLoadCellSensor::CmdLoadCellProfile(gcode::GCodeCommand& gcmd) {
  const auto reset = TRY(gcmd.GetIntOpts("RESET", 1, true, {gcode::Min(0), gcode::Max(1)}));
  if (!query_profile_cmd_) return common::Fail(errors::NewCommandError("Internal error: query_dlc_profile is not configured"));
  const auto p = TRY(query_profile_cmd_->Send({oid_, static_cast<int>(reset)}));
  const double frequency = static_cast<double>(mcu_->SecondsToClock(1.0));
  const std::int64_t samples = msgproto::ParamInt(p, "sample_count");
  const double total_us = 1000000.0 * ParamFloat(p, "total_ticks") / frequency;
  // No samples yet means an average of 0 rather than a division by zero; the duty below guards its
  // wakeups likewise.
  const double average_us = samples != 0 ? total_us / static_cast<double>(samples) : 0;
  const double max_us = ParamFloat(p, "max_ticks") * 1000000.0 / frequency;
  const double max_lateness_us = ParamFloat(p, "max_lateness_ticks") * 1000000.0 / frequency;
  const std::int64_t wakeups = msgproto::ParamInt(p, "wake_count");
  // Wakeups beyond the number of samples, and never negative.
  const std::int64_t coalesced = std::max<std::int64_t>(0, wakeups - samples);
  // Time per wakeup times the sample rate gives microseconds busy in each second, and 10000 of
  // those are one percent. With 7.5 us at 250 Hz that is 1875 us, or 0.1875 percent.
  const double duty =
      wakeups != 0 ? total_us * GetSamplesPerSecond() / static_cast<double>(wakeups) / 10000.0 : 0;
  gcmd.RespondInfo(common::Sprintf("load_cell=%s active=%d samples=%d wakeups=%d coalesced=%d average_us=%.3f "
                                   "max_us=%.3f max_lateness_us=%.3f estimated_duty_percent=%.3f",
                                   name_, msgproto::ParamInt(p, "active"), samples, wakeups, coalesced, average_us,
                                   max_us, max_lateness_us, duty),
                   true);
  return common::Ok();
}

std::map<std::string, Constructor> GetSensorTypes() {
  return {{"dlc", [](const configfile::ConfigWrapper& config) { return DravikLoadCellSensor::New(config); }}};
}

}  // namespace zelto::dravik_load_cell

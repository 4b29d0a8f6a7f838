/*
 * Implements what accelerometer drivers have in common, from configuration to converted batches.
 * Begin must run first, as it sets the printer, name and axes that Finish and the conversion use;
 * Finish then sets up the reader, the batch helper and its endpoint. BuildConfig, run as the
 * microcontroller's configuration callback, looks up the query command without which no stream can
 * start or stop. After that the batch helper drives StartMeasurements, ProcessBatch and
 * FinishMeasurements, and clients receive the rows.
 */
#include "motionhost/internal/extras/adxl345/accel_driver.h"

#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::adxl345 {

namespace {
// Seconds between batches; it also sets the sample count given to the reader in Finish.
constexpr double kBatchInterval = 0.1;
}  // namespace

// The reply may carry its payload as bytes or as text, and both become the same byte list. A
// missing or differently typed "response" yields an empty list, which the register readers report
// as a short response.
bus::Bytes ResponseBytes(const bus::Params& reply) {
  auto it = reply.find("response");
  if (it == reply.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return bus::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// SPI shifts in one byte for each byte sent. The first goes out with the top bit set to request a
// read, so register 0x2d is sent as 0xad; the 0x00 only keeps the clock running while the chip
// answers. The value is therefore the second byte received.
common::Result<int> ReadSpiRegister(SPIDevice& spi, int reg, const std::string& label) {
  const bus::Bytes response =
      ResponseBytes(TRY(spi.SPITransfer({static_cast<std::uint8_t>(reg | 0x80), 0x00}, 0, 0)));
  if (response.size() < 2) {
    return common::Fail(errors::NewCommandError("Unable to read %s register [0x%x]: short response", label, reg));
  }
  return static_cast<int>(response[1]);
}

// I2C has a separate read phase, so the address goes out unchanged and the value is the first and
// only byte asked for.
common::Result<int> ReadI2cRegister(I2CDevice& i2c, int reg, const std::string& label) {
  const bus::Bytes response = ResponseBytes(TRY(i2c.I2CRead({static_cast<std::uint8_t>(reg)}, 1, true)));
  if (response.empty()) {
    return common::Fail(errors::NewCommandError("Unable to read %s register [0x%x]: short response", label, reg));
  }
  return static_cast<int>(response[0]);
}

// Scales first, then rounds. Raw 10, 20, 30 with the axes {0, 2}, {2, 2}, {1, -2} gives 20, 60,
// -40 after the time. Samples with fewer than three values are left out, so there may be fewer
// rows than samples.
value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, const AxesMap& axes) {
  value::List rows;
  rows.reserve(samples.size());
  for (const auto& s : samples) {
    if (s.Values.size() < 3) continue;
    const double raw[3] = {bulk_sensor::SampleNumber(s.Values[0]), bulk_sensor::SampleNumber(s.Values[1]),
                           bulk_sensor::SampleNumber(s.Values[2])};
    value::List row{value::Value(RoundTo6(s.Time))};
    for (const auto& axis : axes) row.push_back(value::Value(RoundTo6(raw[axis.Pos] * axis.Scale)));
    rows.push_back(value::Value(std::move(row)));
  }
  return rows;
}

value::List AccelDriver::Convert(const std::vector<bulk_sensor::Sample>& samples) {
  return ConvertSamples(samples, axes_map_);
}

// The driver must already be owned by a shared_ptr, because shared_from_this is used here. The
// commands get a weak pointer, so if axes_map is then refused they don't keep the failed driver
// alive.
common::Status AccelDriver::Begin(const configfile::ConfigWrapper& config, double scale_x, double scale_y,
                                  double scale_z) {
  printer_ = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  name_ = configfile::SectionLastWord(config.GetName());
  commands_ = TRY(AccelCommandHelper::New(config, std::weak_ptr<AccelChip>(shared_from_this())));
  axes_map_ = TRY(ReadAxesMap(config, scale_x, scale_y, scale_z));
  return common::Ok();
}

common::Status AccelDriver::Finish(AccelDriverSpec spec, std::shared_ptr<SensorMCU> mcu, int bus_oid,
                                   bus::QueuePtr queue) {
  spec_ = std::move(spec);
  mcu_ = std::move(mcu);
  bus_oid_ = bus_oid;
  queue_ = std::move(queue);
  oid_ = mcu_->CreateOid();
  // These commands are added either here or in BuildConfig, never in both. For type "adxl345" and
  // oid 5 the second one is "query_adxl345 oid=5 rest_ticks=0", flagged for restart; zero rest
  // ticks is also what FinishMeasurements sends to stop the stream.
  if (!spec_.config_at_connect) {
    mcu_->AddConfigCmd(spec_.config_cmd(oid_));
    mcu_->AddConfigCmd(common::Sprintf("query_%s oid=%d rest_ticks=0", spec_.type, oid_), false, true);
  }
  // The microcontroller, the batch helper and its endpoint keep their callbacks for
  // good; they must not keep a chip whose construction failed.
  std::weak_ptr<AccelDriver> weak = weak_from_this();
  mcu_->RegisterConfigCallback([weak] {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  // Two batches of samples smooth the clock regression.
  ffreader_ =
      TRY(bulk_sensor::FixedFreqReader::New(mcu_, spec_.data_rate * kBatchInterval * 2, spec_.record_format));
  batch_bulk_ = bulk_sensor::BatchBulkHelper::New(
      printer_, bulk_sensor::WeakCallbacks(weak, &AccelDriver::ProcessBatch, &AccelDriver::StartMeasurements,
                                           &AccelDriver::FinishMeasurements, kBatchInterval));
  // The column names must stay in the order in which ConvertSamples fills a row.
  value::Map start_reply;
  start_reply.Set("header", value::Value(std::vector<std::string>{"time", "x_acceleration", "y_acceleration",
                                                                  "z_acceleration"}));
  return batch_bulk_->AddMuxEndpoint(common::Sprintf("%s/dump_%s", spec_.type, spec_.type), "sensor", name_,
                                     std::move(start_reply));
}

common::Status AccelDriver::BuildConfig() {
  if (spec_.config_at_connect) {
    mcu_->AddConfigCmd(spec_.config_cmd(oid_));
    mcu_->AddConfigCmd(common::Sprintf("query_%s oid=%d rest_ticks=0", spec_.type, oid_), false, true);
  }
  // The doubled percent signs survive Sprintf as %c and %u, giving "query_adxl345 oid=%c
  // rest_ticks=%u" for the lookup.
  query_cmd_ = TRY(mcu_->LookupCommand(common::Sprintf("query_%s oid=%%c rest_ticks=%%u", spec_.type), queue_));
  return ffreader_->SetupQueryCommand(common::Sprintf("query_%s_status oid=%%c", spec_.type), oid_, queue_);
}

// The callback shares ownership of the collector, so batches can still be delivered after the
// caller has let go of it.
common::Result<std::shared_ptr<AccelQueryHelper>> AccelDriver::StartInternalClient() {
  auto client = TRY(AccelQueryHelper::New(printer_));
  TRY(batch_bulk_->AddClient([client](const value::Value& msg) { return client->HandleBatch(msg); }));
  return client;
}

// Fails until BuildConfig has looked the command up. The arguments follow the order of the format
// there: oid, then rest_ticks.
common::Status AccelDriver::SendQuery(std::uint32_t rest_ticks, bool wait_ack) {
  if (!query_cmd_) {
    return common::Fail(errors::NewCommandError("Internal error: query_%s command is not configured", spec_.type));
  }
  const bus::Args args{msgproto::Value(oid_), msgproto::Value(rest_ticks)};
  if (wait_ack) {
    query_cmd_->SendWaitAck(args);
  } else {
    query_cmd_->Send(args);
  }
  return common::Ok();
}

// Four sample periods: at 3200 samples per second that is 1.25 ms, converted to clock ticks.
std::uint32_t AccelDriver::RestTicks() const {
  return static_cast<std::uint32_t>(mcu_->SecondsToClock(4. / spec_.data_rate));
}

// The reactor takes a wake-up time, not a duration, hence the sum.
void AccelDriver::Pause(double seconds) const {
  reactor::Reactor* r = printer_->GetReactor();
  r->Pause(r->Monotonic() + seconds);
}

double AccelDriver::EstimatedPrintTimeNow() const {
  return mcu_->EstimatedPrintTime(printer_->GetReactor()->Monotonic());
}

// The notes and the reset follow only a successful StartChip; on failure the reader isn't told of
// a start.
common::Status AccelDriver::StartMeasurements() {
  RETURN_IF_ERROR(StartChip());
  logging::Infof("%s starting '%s' measurements", spec_.label, name_);
  ffreader_->NoteStart();
  last_error_count_ = 0;
  return common::Ok();
}

common::Status AccelDriver::FinishMeasurements() {
  RETURN_IF_ERROR(BeforeStop());
  // Waits for the acknowledgement, so the reader is told of the end only after the microcontroller
  // has received the stop.
  RETURN_IF_ERROR(SendQuery(0, true));
  ffreader_->NoteEnd();
  logging::Infof("%s finished '%s' measurements", spec_.label, name_);
  return AfterStop();
}

// An empty value means that there is nothing to send this time. A failed pull is returned as an
// error, not as an empty batch.
common::Result<value::Value> AccelDriver::ProcessBatch() {
  const auto samples = TRY(ffreader_->PullSamples());
  if (samples.empty()) return value::Value();
  value::Map msg;
  msg.Set("data", value::Value(Convert(samples)));
  msg.Set("errors", value::Value(last_error_count_));
  msg.Set("overflows", value::Value(ffreader_->GetLastOverflows()));
  return value::Value(std::move(msg));
}

}  // namespace zelto::extras::adxl345

/*
 * Turns bulk messages from a microcontroller's PWM capture into batches of timed angles and
 * gathers those batches for an owner. The receiver's New wires a queue and a batch helper
 * together; the helper then drives StartMeasurements, ProcessBatch and FinishMeasurements through
 * callbacks. Each batch drains the queue, splits messages into raw samples, counts sequence gaps
 * and converts tick pairs to degrees. The sequence and overflow counters live across batches and
 * are reset when a stream starts. The collector is a client of such a source, keeping its entries
 * under a mutex and leaving by returning false from its callback.
 */
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sample_stream.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {

namespace {

// One command both starts and stops the capture: a nonzero rest_ticks sets the sampling interval,
// 0 stops it.
constexpr const char* kQueryFormat = "query_filament_sensor oid=%c rest_ticks=%u";
// The capture's own timer: about 0.5 us a tick.
constexpr double kReadRestTime = 1. / 2001460.;
// Three 32-bit little-endian words: clock at offset 0, high ticks at 4, period ticks at 8.
constexpr std::size_t kRecordSize = 12;

// The caller guarantees that at + 3 is within b. Each byte is widened to unsigned before the
// shift, so a top byte of 0x80 or more never reaches the sign bit of an int.
std::uint32_t LittleEndian32(const msgproto::Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A missing or differently typed parameter gives an empty list, so such a message yields no
// samples while its sequence number is still counted.
msgproto::Bytes BytesOf(const msgproto::Params& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

}  // namespace

double SampleDegrees(std::uint32_t high_ticks, std::uint32_t period_ticks) {
  // Keeps the division below defined; -1 lies outside the limited range, so it can't be confused
  // with a real angle.
  if (period_ticks == 0) return -1.;
  const double d = static_cast<double>(high_ticks) / static_cast<double>(period_ticks);
  // For 2000 of 4000 ticks, d is 0.5, so (2175.5 - 128) / 4095 is 0.5 and the angle 180. Duties
  // below 128/4351 come out negative and those above 4223/4351 exceed 360, hence the limits on the
  // next line.
  const double angle = ((d * 4351. - 128.) / 4095.) * 360.;
  return std::max(std::min(angle, 360.), 0.);
}

double RoundDegrees(double degrees) {
  if (degrees == -1.) return -1.;
  // The default rounding mode rounds ties to the even neighbour.
  return std::nearbyint(degrees * 1e9) / 1e9;
}

common::Result<std::shared_ptr<DravikMagneticFilamentBulkDataReciever>> DravikMagneticFilamentBulkDataReciever::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<DravikMagneticFilamentBulkDataReciever> r(new DravikMagneticFilamentBulkDataReciever());
  r->printer_ = config.GetPrinter();
  const std::string pin = TRY(config.Get("pin"));
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*r->printer_));
  const pins::PinParamsPtr params = TRY(pins->LookupPin(pin, false, false));
  r->mcu_ = output_common::McuOfChip(*params);
  auto* registry = dynamic_cast<printer::Printer*>(r->printer_);
  // Must precede CreateOid, which needs a microcontroller behind the pin's chip.
  if (r->mcu_ == nullptr || registry == nullptr) {
    return common::Fail(r->printer_->ConfigError("Internal error: pin chip does not support filament sensor"));
  }
  r->pin_ = params->Pin;
  r->oid_ = r->mcu_->CreateOid();
  r->queue_ = bulk_sensor::BulkDataQueue::New(*r->mcu_, r->oid_);
  // The receiver owns the helper that gets these callbacks; a strong pointer in them would make
  // the receiver keep itself alive.
  std::weak_ptr<DravikMagneticFilamentBulkDataReciever> weak = r;
  bulk_sensor::BatchBulkConfig batch;
  batch.BatchCallback = [weak](double) -> common::Result<value::Value> {
    auto self = weak.lock();
    return self ? self->ProcessBatch() : value::Value();
  };
  batch.StartCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->StartMeasurements() : common::Ok();
  };
  batch.StopCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->FinishMeasurements() : common::Ok();
  };
  // A batch is due once per sample period, about 8.3 ms at 120 samples a second.
  batch.BatchInterval = 1. / r->sps_;
  r->batch_ = bulk_sensor::BatchBulkHelper::New(registry, std::move(batch));
  output_common::RegisterConfigCallback(*r->mcu_, r, &DravikMagneticFilamentBulkDataReciever::BuildConfig);
  return r;
}

common::Status DravikMagneticFilamentBulkDataReciever::BuildConfig() {
  // Built with the configuration, once the microcontroller's clock rate is known.
  mcu_->AddConfigCmd(common::Sprintf("config_filament_sensor oid=%d rx_pin=%s read_rest_ticks=%d rest_ticks=%d", oid_,
                                     pin_, mcu_->SecondsToClock(kReadRestTime), mcu_->SecondsToClock(1. / sps_)));
  // The capture stays stopped after every configuration until a client asks for it.
  mcu_->AddConfigCmd(common::Sprintf("query_filament_sensor oid=%d rest_ticks=0", oid_));
  // Until this lookup has run query_cmd_ is null, which is why starting and stopping test it
  // before sending.
  query_cmd_ = TRY(mcu_->LookupCommand(kQueryFormat));
  return common::Ok();
}

common::Status DravikMagneticFilamentBulkDataReciever::AddClient(bulk_sensor::ClientCallback callback) {
  RETURN_IF_ERROR(batch_->AddClient(std::move(callback)));
  return common::Ok();
}

// The rate must be positive, as it is used as a divisor. It is stored first because
// StartMeasurements reads sps_; a failed restart is only logged, since there is no result to
// return it in.
void DravikMagneticFilamentBulkDataReciever::SetSPS(int sps) {
  sps_ = sps;
  batch_->SetBatchInterval(1. / sps);
  if (!batch_->IsStarted()) return;
  if (auto st = StartMeasurements(); !st) {
    logging::Exceptionf("Dravik magnetic filament sensor start callback error: %s", st.error().Message());
  }
}

common::Status DravikMagneticFilamentBulkDataReciever::StartMeasurements() {
  const std::uint64_t ticks = mcu_->SecondsToClock(1. / sps_);
  // A started stream is expected to number its messages from 0. Messages still queued from an
  // earlier run are dropped before the query goes out, or their numbers would be counted as gaps.
  last_sequence_ = 0;
  last_overflows_ = 0;
  queue_->ClearQueue();
  if (query_cmd_) query_cmd_->Send({oid_, ticks});
  return common::Ok();
}

common::Status DravikMagneticFilamentBulkDataReciever::FinishMeasurements() {
  // After a shutdown nothing is sent, and the queue is left as it is.
  if (printer_->IsShutdown()) return common::Ok();
  if (query_cmd_) query_cmd_->Send({oid_, 0});
  queue_->ClearQueue();
  return common::Ok();
}

std::vector<RawSample> DravikMagneticFilamentBulkDataReciever::ExtractSamples(const std::vector<msgproto::Params>& msgs) {
  std::vector<RawSample> out;
  std::uint16_t expected = last_sequence_;
  for (const msgproto::Params& msg : msgs) {
    const auto sequence = static_cast<std::uint16_t>(msgproto::ParamInt(msg, "sequence"));
    // The 16-bit cast makes the gap wrap: expecting 2 and getting 4 adds 2, expecting 65535 and
    // getting 0 adds 1. A repeated number would therefore add 65535.
    last_overflows_ += static_cast<std::uint16_t>(sequence - expected);
    const msgproto::Bytes data = BytesOf(msg, "data");
    // Only whole records are read: 25 bytes give two, 11 give none.
    for (std::size_t at = 0; at + kRecordSize <= data.size(); at += kRecordSize) {
      const std::uint64_t clock = mcu_->Clock32ToClock64(LittleEndian32(data, at));
      out.push_back(RawSample{mcu_->ClockToPrintTime(clock), LittleEndian32(data, at + 4), LittleEndian32(data, at + 8)});
    }
    expected = static_cast<std::uint16_t>(sequence + 1);
  }
  // Carried into the next batch, so messages lost between two batches are counted too.
  last_sequence_ = expected;
  return out;
}

value::Value DravikMagneticFilamentBulkDataReciever::ProcessBatch() {
  value::List data;
  for (const RawSample& s : ExtractSamples(queue_->PullQueue())) {
    const double degrees = SampleDegrees(s.high_ticks, s.period_ticks);
    data.push_back(value::List{s.print_time, degrees, RoundDegrees(degrees)});
  }
  // The overflow count is the running total since the stream started, not this batch's share.
  return value::Map{{"data", std::move(data)}, {"errors", 0}, {"overflows", last_overflows_}};
}

std::shared_ptr<DravikMagneticFilamentSensorDataCollector> DravikMagneticFilamentSensorDataCollector::New(
    std::shared_ptr<SampleSource> source) {
  return std::shared_ptr<DravikMagneticFilamentSensorDataCollector>(
      new DravikMagneticFilamentSensorDataCollector(std::move(source)));
}

common::Status DravikMagneticFilamentSensorDataCollector::StartCollecting() {
  std::lock_guard lock(mu_);
  if (started_) return common::Ok();
  started_ = true;
  // A client of an earlier start may still be registered (it leaves at its next
  // batch); only the newest registration collects, so no batch is taken twice.
  const int registration = ++registration_;
  std::weak_ptr<DravikMagneticFilamentSensorDataCollector> weak = weak_from_this();
  // Runs with mu_ held, so the source must not call the client from within AddClient: OnSamples
  // locks the same non-recursive mutex. A collector that is gone makes the client return false and
  // leave.
  return source_->AddClient([weak, registration](const value::Value& msg) {
    auto self = weak.lock();
    return self && self->OnSamples(msg, registration);
  });
}

std::vector<value::Value> DravikMagneticFilamentSensorDataCollector::FlushSamples() {
  std::lock_guard lock(mu_);
  return std::exchange(samples_, {});
}

std::vector<value::Value> DravikMagneticFilamentSensorDataCollector::StopCollecting() {
  std::lock_guard lock(mu_);
  started_ = false;
  return std::exchange(samples_, {});
}

bool DravikMagneticFilamentSensorDataCollector::IsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool DravikMagneticFilamentSensorDataCollector::OnSamples(const value::Value& msg, int registration) {
  std::lock_guard lock(mu_);
  // After a stop and restart, registration 1 is refused here while registration 2 collects;
  // without the number both would append the same batch.
  if (!started_ || registration != registration_) return false;
  const value::Value* data = msg.Find("data");
  // A batch without a data list adds nothing, yet the client stays registered.
  if (data != nullptr && data->IsList()) {
    for (const value::Value& entry : data->AsList()) samples_.push_back(entry);
  }
  return true;
}

}  // namespace zelto::extras::dravik_magnetic_filament_sensor

/*
 * Turns the raw counts of a sensor into force and hands the result to G-code commands, API clients
 * and status queries. StartSensor holds at most one subscription to the sensor, and each batch
 * arrives in HandleSensorData, which computes the rows, feeds a running sample collection and the
 * recent-force window, and passes the rows on to the clients. An on-demand sensor streams only
 * while clients remain; other sensors stream from the ready event on. The mutex lock_ guards the
 * calibration, the tares, both buffers and the subscription flags, and is released before events
 * are sent or client callbacks run.
 */
#include "motionhost/internal/extras/load_cell/load_cell.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/load_cell/commands.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::load_cell {

namespace {

// An API collection that nobody ends is closed after this much of samples.
constexpr double kMaxCollectionSeconds = 60;
// A stream stopped on an error is subscribed again after this many seconds.
constexpr double kResubscribeDelay = 1.0;

common::Result<value::Value> Done() { return common::Result<value::Value>(std::in_place); }

// An unset count becomes an empty value, not 0, because 0 is a valid tare.
value::Value Optional(const std::optional<std::int64_t>& v) { return v ? value::Value(*v) : value::Value(); }

}  // namespace

// Under the default rounding mode ties go to the even digit: 0.25 becomes 0.2 and 0.75 becomes
// 0.8.
double RoundTo1(double value) { return std::nearbyint(value * 10) / 10; }

// The cell must be held by a shared_ptr before anything is registered, since the callbacks below
// take weak pointers to it. An error at any step fails the load of the section.
common::Result<std::shared_ptr<LoadCell>> LoadCell::New(const configfile::ConfigWrapper& config, SensorPtr sensor) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<LoadCell> lc(new LoadCell());
  lc->printer_ = printer;
  lc->config_name_ = config.GetName();
  lc->name_ = configfile::SectionLastWord(config.GetName());
  lc->sensor_ = std::move(sensor);
  const int sps = lc->sensor_->GetSamplesPerSecond();
  // Half a second of samples, but at least one: 250 per second gives 125, while 1 per second would
  // round down to an empty window.
  lc->max_force_buffer_ = sps / 2 > 0 ? static_cast<std::size_t>(sps / 2) : 1;
  // At 250 samples per second this allows 15000 entries.
  lc->max_sample_collection_ = static_cast<std::size_t>(std::max(1.0, sps * kMaxCollectionSeconds));
  const auto& file = config.GetFileConfig();
  // Both options may be absent, which leaves their values unset. A configured reference also
  // becomes the working tare, so force is available without a tare command first.
  if (file.HasOption(config.GetName(), "reference_tare_counts")) {
    const int tare = TRY(config.GetInt("reference_tare_counts"));
    lc->reference_tare_counts_ = tare;
    lc->tare_counts_ = tare;
  }
  if (file.HasOption(config.GetName(), "counts_per_gram")) {
    // The minimum also keeps the divisor of the force formula away from zero.
    lc->counts_per_gram_ = TRY(config.GetFloat("counts_per_gram", configfile::Min(kMinCountsPerGram)));
  }
  const std::string orientation = TRY(config.GetChoice(
      "sensor_orientation", configfile::ChoiceMap{{"normal", "normal"}, {"inverted", "inverted"}},
      configfile::Default("normal")));
  // The sign is applied to forces only; counts, tares and percentages stay as the sensor gives
  // them.
  if (orientation == "inverted") lc->invert_ = -1;
  if (auto* poll = dynamic_cast<PollOnDemandSensor*>(lc->sensor_.get())) lc->sensor_poll_on_demand_ = poll->PollOnDemand();
  lc->commands_ = TRY(LoadCellCommandHelper::New(config, lc.get()));
  // The start callback is stored in clients_, which the cell owns, so a shared pointer in it would
  // keep the cell alive forever.
  std::weak_ptr<LoadCell> weak = lc;
  // Every new client makes sure the sensor streams: an on-demand sensor starts with
  // its first client, and any sensor whose stream stopped on an error starts again.
  APIClientHelper::StartCallback start = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->StartSensor() : common::Ok();
  };
  lc->clients_ = APIClientHelper::New(printer, std::move(start));
  // The names describe the columns by position and must match the rows that HandleSensorData
  // builds.
  value::Map header{{"header", value::Value(std::vector<std::string>{"time", "force (g)", "counts", "tare_counts"})}};
  RETURN_IF_ERROR(lc->clients_->AddMuxEndpoint("load_cell/dump_force", "load_cell", lc->name_, std::move(header)));
  auto wh = printer->LookupAs<webhooks::WebHooks>("webhooks");
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  LoadCell* self = lc.get();
  RETURN_IF_ERROR(wh->RegisterMuxEndpoint(
      "load_cell/start_sample_collection", "load_cell", lc->name_, [self](webhooks::WebRequest& req) -> common::Status {
        // Starting may add a client, so it runs on the reactor, where clients are added. The "ok"
        // is sent only if it succeeded.
        RETURN_IF_ERROR(webhooks::RunOnReactor(*self->printer_, req.GetClientConnection(),
                                               [self] { return self->StartSampleCollection(); }));
        return req.Send("ok");
      }));
  RETURN_IF_ERROR(wh->RegisterMuxEndpoint(
      "load_cell/end_sample_collection", "load_cell", lc->name_, [self](webhooks::WebRequest& req) -> common::Status {
        auto entries = webhooks::CallOnReactor(*self->printer_, req.GetClientConnection(), [self] {
          return common::Result<value::Value>(self->EndSampleCollection());
        });
        if (!entries) return common::Fail(entries.error());
        return req.Send(*entries);
      }));
  printer->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) {
    auto self = weak.lock();
    if (self) {
      // Queued as a callback of its own, so the lookups, the sensor start and the events run after
      // this handler has returned.
      self->printer_->GetReactor()->RegisterCallback([weak](double) {
        if (auto s = weak.lock()) s->OnReady();
        return value::Value();
      });
    }
    return Done();
  });
  return lc;
}

LoadCell::~LoadCell() = default;

// Needs a cell owned by a shared_ptr. Call it without lock_, because handlers may use getters that
// take it.
void LoadCell::SendEvent(const char* event) {
  const value::Value args[] = {value::Value::Object(shared_from_this())};
  (void)printer_->SendEvent(event, args);
}

// Either lookup may come back empty; PositionAt checks both pointers. The events at the end
// announce a calibration and tare that came from the configuration, for which no command ever ran.
void LoadCell::OnReady() {
  toolhead_ = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  motion_report_ = printer_->LookupAs<motion_report::PrinterMotionReport>("motion_report");
  // A sensor that is not on demand streams from now on.
  if (!sensor_poll_on_demand_ && !StartSensor()) logging::Errorf("load_cell: unable to subscribe to sensor");
  if (IsCalibrated()) SendEvent("load_cell:calibrate");
  if (IsTared()) SendEvent("load_cell:tare");
}

// Does nothing while a subscription exists. The flag is set before the lock is released for
// AddClient, so a second caller cannot subscribe twice; a failed AddClient clears it so that a
// later call can try again.
common::Status LoadCell::StartSensor() {
  {
    std::lock_guard lock(lock_);
    if (sensor_client_active_) return common::Ok();
    sensor_client_active_ = true;
  }
  std::weak_ptr<LoadCell> weak = weak_from_this();
  auto st = sensor_->AddClient([weak](const value::Value& msg) {
    auto self = weak.lock();
    return self && self->HandleSensorData(msg);
  });
  if (!st) {
    std::lock_guard lock(lock_);
    sensor_client_active_ = false;
  }
  return st;
}

// Returns true to stay subscribed. A message without a "data" list means that the stream has
// ended.
bool LoadCell::HandleSensorData(const value::Value& msg) {
  const value::Value* data = msg.Find("data");
  if (data == nullptr || !data->IsList()) {
    bool resubscribe = false;
    {
      std::lock_guard lock(lock_);
      // Must be cleared before any new attempt, since StartSensor returns early while it is set.
      sensor_client_active_ = false;
      resubscribe = !sensor_poll_on_demand_ || clients_->ClientCount() > 0;
    }
    // The sensor stopped (an error it reported, or a start that failed): whoever still
    // listens, or a cell that always streams, gets a fresh stream rather than a force
    // frozen at its last value; a moment later, so that a sensor that keeps failing is
    // tried once a second rather than at every turn of the reactor.
    if (resubscribe) {
      std::weak_ptr<LoadCell> weak = weak_from_this();
      reactor::Reactor* r = printer_->GetReactor();
      r->RegisterCallback(
          [weak](double) {
            if (auto self = weak.lock(); self && !self->StartSensor()) {
              logging::Errorf("load_cell: unable to subscribe to sensor");
            }
            return value::Value();
          },
          r->Monotonic() + kResubscribeDelay);
    }
    return false;
  }
  value::List rows;
  {
    std::lock_guard lock(lock_);
    // Decided once under the lock held for the whole batch, so all its rows use the same tare and
    // scale even if a command changes them meanwhile.
    const bool has_force = Calibrated() && tare_counts_.has_value();
    rows.reserve(data->AsList().size());
    for (const auto& entry : data->AsList()) {
      if (!entry.IsList() || entry.AsList().size() < 2) continue;
      const auto& e = entry.AsList();
      value::Value force;
      if (has_force) {
        const auto counts = static_cast<double>(ToInt(e[1]));
        // With a tare of 1000 and 2 counts per gram, 2000 counts give 500 g, or -500 g when
        // inverted. CountsToGrams uses the same formula, and the two must agree.
        force = invert_ * ((counts - static_cast<double>(*tare_counts_)) / *counts_per_gram_);
      }
      // The force stays empty without calibration or tare, but the row is still published for its
      // raw counts.
      rows.push_back(value::List{e[0], force, e[1], Optional(tare_counts_)});
    }
    // Runs inside the lock, which it relies on and does not take itself. TrackForce takes the
    // lock, so it is called after this block.
    FeedCollection(rows);
  }
  const value::Value* errors = msg.Find("errors");
  const value::Value* overflows = msg.Find("overflows");
  value::Map published{{"data", rows},
                       {"errors", errors != nullptr ? *errors : value::Value()},
                       {"overflows", overflows != nullptr ? *overflows : value::Value()}};
  // Before the clients, so that a client that asks for the status already sees this batch.
  TrackForce(rows);
  clients_->Send(value::Value(std::move(published)));
  if (!sensor_poll_on_demand_) return true;
  // The decision and the flag change together, on the reactor, where clients are added:
  // a client that comes after this batch subscribes the sensor again.
  std::lock_guard lock(lock_);
  if (clients_->ClientCount() == 0) {
    sensor_client_active_ = false;
    return false;
  }
  return true;
}

// Keeps the newest forces for GetStatus and drops the oldest beyond the limit. Rows computed
// before the cell was calibrated carry no number and are skipped.
void LoadCell::TrackForce(const value::List& rows) {
  std::lock_guard lock(lock_);
  if (!Calibrated() || !tare_counts_) return;
  for (const auto& row : rows) {
    const auto& r = row.AsList();
    if (r.size() < 2 || !r[1].IsNumber()) continue;
    force_buffer_.push_back(r[1].AsNumber());
  }
  while (force_buffer_.size() > max_force_buffer_) force_buffer_.pop_front();
}

// The caller holds lock_. Sample times are print times and are moved to the reactor's clock by one
// offset per batch: with an event time of 100.0 and an estimated print time of 40.0, a sample at
// 39.9 is stamped 99.9.
void LoadCell::FeedCollection(const value::List& rows) {
  if (!is_collecting_samples_) return;
  const double eventtime = printer_->GetReactor()->Monotonic();
  const double print_time = sensor_->GetMcu()->EstimatedPrintTime(eventtime);
  for (const auto& row : rows) {
    const auto& r = row.AsList();
    if (r.size() < 2) continue;
    if (sample_collection_.size() >= max_sample_collection_) {
      // Nobody ended it: close it rather than let it grow, and keep what it holds.
      is_collecting_samples_ = false;
      logging::Errorf("load_cell: sample collection of '%s' reached %.0f s of samples without being ended - closed",
                      name_, kMaxCollectionSeconds);
      return;
    }
    const double t = ToDouble(r[0]);
    // The value is the force column, so it is empty while the cell has no calibration or tare.
    sample_collection_.push_back(
        value::Map{{"timestamp", eventtime + t - print_time}, {"value", r[1]}, {"toolhead_position", PositionAt(t)}});
  }
}

// Prefers the position at the time of the sample. The toolhead fallback ignores print_time and
// gives its position at the time of the call; zeros stand in when neither source answers.
value::List LoadCell::PositionAt(double print_time) {
  if (motion_report_) {
    auto pos = motion_report_->GetTrapqPosition("toolhead", print_time);
    if (pos && pos->has_value()) return value::List{(**pos)[0], (**pos)[1], (**pos)[2]};
  }
  if (toolhead_) {
    const auto p = toolhead_->GetPosition();
    if (p.size() >= 3) return value::List{p[0], p[1], p[2]};
  }
  return value::List{0.0, 0.0, 0.0};
}

void LoadCell::Tare(double counts) {
  {
    std::lock_guard lock(lock_);
    // The fraction is cut toward zero: 1234.9 becomes 1234 and -1234.9 becomes -1234. The
    // reference tare is not changed.
    tare_counts_ = static_cast<std::int64_t>(std::trunc(counts));
  }
  SendEvent("load_cell:tare");
}

// Both values are checked before either is stored. The negated comparison also refuses NaN, for
// which every ordering test is false. The working tare is left alone; a caller that wants it
// changed calls Tare.
common::Status LoadCell::SetCalibration(std::optional<double> counts_per_gram, std::optional<std::int64_t> tare_counts) {
  // Below one count per gram the option itself is refused at the next start, so such a
  // value is neither used nor staged.
  if (!counts_per_gram || !(*counts_per_gram >= kMinCountsPerGram)) {
    return common::Fail(errors::NewCommandError("Invalid counts per gram value"));
  }
  if (!tare_counts) return common::Fail(errors::NewCommandError("Missing tare counts"));
  {
    std::lock_guard lock(lock_);
    counts_per_gram_ = *counts_per_gram;
    reference_tare_counts_ = *tare_counts;
  }
  auto config = printer_->LookupAs<configfile::PrinterConfig>("configfile");
  if (!config) return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  // Staged as text with five decimals, so 2 becomes "2.00000"; the value in use keeps its full
  // precision.
  config->Set(config_name_, "counts_per_gram", value::Value(common::Sprintf("%.5f", *counts_per_gram)));
  config->Set(config_name_, "reference_tare_counts", value::Value(common::Sprintf("%d", *tare_counts)));
  SendEvent("load_cell:calibrate");
  return common::Ok();
}

// Empty until the cell has both a calibration and a tare, so callers must handle a missing force.
std::optional<double> LoadCell::CountsToGrams(double counts) const {
  std::lock_guard lock(lock_);
  if (!Calibrated() || !tare_counts_) return std::nullopt;
  return invert_ * ((counts - static_cast<double>(*tare_counts_)) / *counts_per_gram_);
}

// Measured against the upper end of the sensor's range, without subtracting the tare: 1000 of
// 65535 is 1.53%. Negative counts give a negative percentage.
double LoadCell::CountsToPercent(double counts) {
  return counts / static_cast<double>(sensor_->GetRange().second) * 100;
}

// Averages raw counts, by default over one second of samples, and waits on the reactor for them.
// Errors and overflows are reported as one sum.
common::Result<double> LoadCell::AvgCounts(std::optional<std::int64_t> n) {
  const std::int64_t count = n.value_or(sensor_->GetSamplesPerSecond());
  auto collected = TRY(GetCollector()->CollectMin(count));
  if (collected.errors) {
    return common::Fail(errors::NewCommandError("Sensor reported %d errors while sampling",
                                                collected.errors->errors + collected.errors->overflows));
  }
  const auto counts = SelectColumn(collected.rows, 2);
  // Avoids 0 / 0 when no rows were collected.
  if (counts.empty()) return 0.0;
  double sum = 0;
  for (double c : counts) sum += c;
  return sum / static_cast<double>(counts.size());
}

bool LoadCell::IsTared() const {
  std::lock_guard lock(lock_);
  return tare_counts_.has_value();
}

// Takes the lock for outside callers; code that already holds it uses Calibrated() instead.
bool LoadCell::IsCalibrated() const {
  std::lock_guard lock(lock_);
  return Calibrated();
}

std::optional<std::int64_t> LoadCell::GetReferenceTareCounts() const {
  std::lock_guard lock(lock_);
  return reference_tare_counts_;
}

std::optional<std::int64_t> LoadCell::GetTareCounts() const {
  std::lock_guard lock(lock_);
  return tare_counts_;
}

std::optional<double> LoadCell::GetCountsPerGram() const {
  std::lock_guard lock(lock_);
  return counts_per_gram_;
}

std::shared_ptr<LoadCellSampleCollector> LoadCell::GetCollector() { return LoadCellSampleCollector::New(printer_, *this); }

common::Status LoadCell::AddClient(bulk_sensor::ClientCallback cb) { return clients_->AddClient(std::move(cb)); }

// Starting again discards what an earlier collection gathered. The client added here stores
// nothing: it keeps an on-demand sensor streaming, while the samples arrive through
// FeedCollection.
common::Status LoadCell::StartSampleCollection() {
  bool subscribed = false;
  {
    std::lock_guard lock(lock_);
    sample_collection_.clear();
    is_collecting_samples_ = true;
    // A client from an earlier collection stays until its next batch. If a new collection starts
    // before that, the client is reused instead of a second one being added.
    subscribed = sample_collection_client_active_;
    sample_collection_client_active_ = true;
  }
  if (subscribed) return common::Ok();
  std::weak_ptr<LoadCell> weak = weak_from_this();
  auto st = clients_->AddClient([weak](const value::Value&) {
    auto self = weak.lock();
    if (!self) return false;
    std::lock_guard lock(self->lock_);
    if (self->is_collecting_samples_) return true;
    // Cleared under the same lock as the check above, so a start sees either a client that will go
    // on or none.
    self->sample_collection_client_active_ = false;
    return false;
  });
  if (!st) {
    std::lock_guard lock(lock_);
    is_collecting_samples_ = false;
    sample_collection_client_active_ = false;
  }
  return st;
}

// Hands over the samples and leaves the collection empty, so a second call returns an empty list.
// A collection that was closed at its limit still returns what it held.
value::List LoadCell::EndSampleCollection() {
  std::lock_guard lock(lock_);
  is_collecting_samples_ = false;
  return std::exchange(sample_collection_, {});
}

// The three force keys are present only when the cell is calibrated and tared and the window holds
// samples; the other keys of the cell are present in every case.
value::Value LoadCell::GetStatus(double eventtime) {
  value::Map st;
  {
    std::lock_guard lock(lock_);
    if (Calibrated() && tare_counts_ && !force_buffer_.empty()) {
      double sum = 0, lo = force_buffer_.front(), hi = force_buffer_.front();
      for (double f : force_buffer_) {
        sum += f;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
      }
      st.Set("force_g", RoundTo1(sum / static_cast<double>(force_buffer_.size())));
      st.Set("min_force_g", RoundTo1(lo));
      st.Set("max_force_g", RoundTo1(hi));
    }
    st.Set("is_calibrated", Calibrated());
    st.Set("counts_per_gram", counts_per_gram_ ? value::Value(*counts_per_gram_) : value::Value());
    st.Set("reference_tare_counts", Optional(reference_tare_counts_));
    st.Set("tare_counts", Optional(tare_counts_));
  }
  const value::Value sensor = sensor_->GetStatus(eventtime);
  if (sensor.IsMap()) {
    // The sensor's own status is merged into the same map, after lock_ has been released.
    for (const auto& [k, v] : sensor.AsMap()) st.Set(k, v);
  }
  return st;
}

// The sensor is created first, as the cell reads its sample rate while being built.
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto sensor = TRY(NewSensorFromConfig(config));
  return configfile::ObjectPtr(TRY(LoadCell::New(config, std::move(sensor))));
}

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  return LoadConfig(config);
}

void Register() {
  // The sensor types are registered along with the module, ready for when LoadConfig creates a
  // sensor from its section.
  RegisterSensorTypes();
  printer::RegisterModule("load_cell", printer::Module{LoadConfig, LoadConfigPrefix});
}

}  // namespace zelto::load_cell

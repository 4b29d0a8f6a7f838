#include "motionhost/internal/extras/load_cell/collector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::load_cell {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
// A collection that nobody stops is cut after this much of samples.
constexpr double kMaxCollectSeconds = 60;
constexpr double kPollInterval = 0.05;
}  // namespace

std::int64_t ToInt(const value::Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble() && std::isfinite(v.AsDouble()) && std::fabs(v.AsDouble()) < 9.2e18) {
    return static_cast<std::int64_t>(v.AsDouble());
  }
  return 0;
}

double ToDouble(const value::Value& v) { return v.IsNumber() ? v.AsNumber() : 0.0; }

std::vector<double> SelectColumn(const value::List& rows, std::size_t index) {
  std::vector<double> out;
  for (const auto& row : rows) {
    if (!row.IsList() || index >= row.AsList().size()) continue;
    out.push_back(ToDouble(row.AsList()[index]));
  }
  return out;
}

// ---- APIClientHelper -------------------------------------------------------------------

std::shared_ptr<APIClientHelper> APIClientHelper::New(printer::Printer* printer, StartCallback start_cb) {
  std::shared_ptr<APIClientHelper> h(new APIClientHelper());
  h->printer_ = printer;
  h->start_cb_ = std::move(start_cb);
  return h;
}

common::Status APIClientHelper::AddClient(bulk_sensor::ClientCallback cb) {
  StartCallback start;
  {
    std::lock_guard lock(mu_);
    clients_.push_back({++next_client_id_, std::move(cb)});
    start = start_cb_;
  }
  if (start) return start();
  return common::Ok();
}

std::size_t APIClientHelper::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void APIClientHelper::Send(const value::Value& msg) {
  std::vector<Client> clients;
  {
    std::lock_guard lock(mu_);
    clients = clients_;
  }
  std::vector<std::int64_t> dropped;
  for (const auto& c : clients) {
    if (!c.cb(msg)) dropped.push_back(c.id);
  }
  if (dropped.empty()) return;
  std::lock_guard lock(mu_);
  for (std::int64_t id : dropped) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [id](const Client& c) { return c.id == id; });
    if (it != clients_.end()) clients_.erase(it);
  }
}

common::Status APIClientHelper::AddMuxEndpoint(const std::string& path, const std::string& key,
                                               const std::string& value, value::Map start_reply) {
  {
    std::lock_guard lock(mu_);
    webhooks_start_ = std::move(start_reply);
  }
  auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks");
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  std::weak_ptr<APIClientHelper> weak = weak_from_this();
  return wh->RegisterMuxEndpoint(path, key, value, [weak](webhooks::WebRequest& req) -> common::Status {
    auto self = weak.lock();
    if (!self) return common::Ok();
    return self->Subscribe(req);
  });
}

common::Status APIClientHelper::Subscribe(webhooks::WebRequest& req) {
  auto client = TRY(bulk_sensor::BatchWebhooksClient::New(req));
  // Clients come and go on the reactor, where the stream is sent.
  RETURN_IF_ERROR(webhooks::RunOnReactor(*printer_, req.GetClientConnection(), [this, client] {
    return AddClient([client](const value::Value& msg) { return client->HandleBatch(msg); });
  }));
  value::Map start;
  {
    std::lock_guard lock(mu_);
    start = webhooks_start_;
  }
  return req.Send(std::move(start));
}

// ---- LoadCellSampleCollector -----------------------------------------------------------

std::shared_ptr<LoadCellSampleCollector> LoadCellSampleCollector::New(printer::Printer* printer,
                                                                      SampleSource& source) {
  std::shared_ptr<LoadCellSampleCollector> c(new LoadCellSampleCollector());
  c->printer_ = printer;
  c->reactor_ = printer->GetReactor();
  c->source_ = &source;
  SensorPtr sensor = source.GetSensor();
  c->mcu_ = sensor->GetMcu();
  if (auto* f = dynamic_cast<trigger_analog::FractionalRateSensor*>(sensor.get())) {
    c->sps_ = f->GetSamplesPerSecondFloat();
  } else {
    c->sps_ = sensor->GetSamplesPerSecond();
  }
  c->max_time_ = kInf;
  c->min_count_ = kInf;
  return c;
}

void LoadCellSampleCollector::StartCollecting(std::optional<double> min_time) {
  {
    std::lock_guard lock(mu_);
    if (is_started_) return;
    if (min_time) min_time_ = *min_time;
    is_started_ = true;
  }
  const value::Value st = source_->GetSensor()->GetStatus(reactor_->Monotonic());
  {
    std::lock_guard lock(mu_);
    start_errors_ = st.Find("errors") != nullptr ? ToInt(*st.Find("errors")) : 0;
    start_overflows_ = st.Find("overflows") != nullptr ? ToInt(*st.Find("overflows")) : 0;
  }
  std::weak_ptr<LoadCellSampleCollector> weak = weak_from_this();
  auto st_add = source_->AddClient([weak](const value::Value& msg) {
    auto self = weak.lock();
    return self && self->OnSamples(msg);
  });
  if (!st_add) {
    {
      std::lock_guard lock(mu_);
      is_started_ = false;
    }
    logging::Errorf("LoadCellSampleCollector: unable to add client");
  }
}

bool LoadCellSampleCollector::IsStarted() const {
  std::lock_guard lock(mu_);
  return is_started_;
}

bool LoadCellSampleCollector::OnSamples(const value::Value& msg) {
  std::lock_guard lock(mu_);
  if (!is_started_) return false;
  errors_ = msg.Find("errors") != nullptr ? ToInt(*msg.Find("errors")) : 0;
  overflows_ = msg.Find("overflows") != nullptr ? ToInt(*msg.Find("overflows")) : 0;
  if (const value::Value* data = msg.Find("data"); data != nullptr && data->IsList()) {
    for (const auto& row : data->AsList()) {
      if (!row.IsList() || row.AsList().empty()) continue;
      const double t = ToDouble(row.AsList()[0]);
      if (t >= min_time_ && t <= max_time_) samples_.push_back(row);
      if (t > max_time_) is_started_ = false;
    }
  }
  if (static_cast<double>(samples_.size()) >= min_count_) is_started_ = false;
  if (static_cast<double>(samples_.size()) > sps_ * kMaxCollectSeconds) {
    logging::Errorf("LoadCellSampleCollector: collected more than %.0f s of samples without being stopped - stopping",
                    kMaxCollectSeconds);
    is_started_ = false;
  }
  return is_started_;
}

std::optional<SensorErrors> LoadCellSampleCollector::Growth() const {
  const SensorErrors g{std::max<std::int64_t>(0, errors_ - start_errors_),
                       std::max<std::int64_t>(0, overflows_ - start_overflows_)};
  if (g.errors == 0 && g.overflows == 0) return std::nullopt;
  return g;
}

Collected LoadCellSampleCollector::Finish() {
  std::lock_guard lock(mu_);
  is_started_ = false;
  min_time_ = 0;
  max_time_ = kInf;
  min_count_ = kInf;
  Collected out;
  out.rows = std::exchange(samples_, {});
  out.errors = Growth();
  errors_ = overflows_ = 0;
  if (mcu_->IsFileOutput()) out.rows = value::List{value::Value(value::List{0.0, 0.0, 0.0})};
  return out;
}

Collected LoadCellSampleCollector::StopCollecting() { return Finish(); }

Collected LoadCellSampleCollector::Pull() const {
  std::lock_guard lock(mu_);
  return Collected{samples_, Growth()};
}

common::Result<Collected> LoadCellSampleCollector::WaitUntil(double deadline) {
  StartCollecting();
  while (IsStarted()) {
    const double now = reactor_->Monotonic();
    if (mcu_->EstimatedPrintTime(now) > deadline) {
      const Collected c = Finish();
      const SensorErrors e = c.errors.value_or(SensorErrors{});
      return common::Fail(errors::NewCommandError(
          "LoadCellSampleCollector timed out! Collected %d samples, Errors: %d, Overflows: %d", c.rows.size(), e.errors,
          e.overflows));
    }
    if (mcu_->IsFileOutput()) break;
    reactor_->Pause(now + kPollInterval);
  }
  return Finish();
}

common::Result<Collected> LoadCellSampleCollector::CollectMin(std::int64_t n) {
  double min_time = 0;
  {
    std::lock_guard lock(mu_);
    min_count_ = static_cast<double>(n);
    if (static_cast<std::int64_t>(samples_.size()) < n) {
      min_time = min_time_;
    } else {
      min_time = kInf;
    }
  }
  if (min_time == kInf) return Finish();
  const double now = mcu_->EstimatedPrintTime(reactor_->Monotonic());
  return WaitUntil(1 + std::max(now, min_time) + static_cast<double>(n) / sps_);
}

common::Result<Collected> LoadCellSampleCollector::CollectUntil(double print_time) {
  double last = -kInf;
  {
    std::lock_guard lock(mu_);
    max_time_ = print_time;
    if (!samples_.empty() && samples_.back().IsList() && !samples_.back().AsList().empty()) {
      last = ToDouble(samples_.back().AsList()[0]);
    }
  }
  if (last >= print_time) return Finish();
  return WaitUntil(print_time + 1);
}

}  // namespace zelto::load_cell

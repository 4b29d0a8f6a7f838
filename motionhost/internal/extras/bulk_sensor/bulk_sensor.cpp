/*
 * Collects raw sensor messages in a locked queue and, on a reactor timer, turns them into batches
 * for the subscribed callbacks. The first subscription leads to Start, which runs the start
 * callback and then arms the timer; ProcBatch does one period, and Stop takes the timer down again
 * when the last client declines or a batch fails. The helper's mutex guards the client list, the
 * interval, the timer handle and the two start flags. It is released before the batch, start, stop
 * and client callbacks run, so that these may call back into the helper. The rest forwards batches
 * to API connections and formats doubles as text.
 */
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"

#include <cmath>
#include <condition_variable>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::bulk_sensor {

std::shared_ptr<BulkDataQueue> BulkDataQueue::New(mcu::MCU& mcu, int oid, const std::string& format) {
  std::shared_ptr<BulkDataQueue> q(new BulkDataQueue());
  std::weak_ptr<BulkDataQueue> weak = q;
  // The handler captures a weak pointer, so the registration does not keep the queue alive, and a
  // message that arrives after the queue has gone is ignored.
  q->resp_ = mcu.RegisterSerialResponse(
      [weak](const msgproto::Params& params) {
        if (auto self = weak.lock()) self->HandleData(params);
      },
      format, oid);
  return q;
}

void BulkDataQueue::HandleData(const msgproto::Params& params) {
  std::lock_guard lock(mu_);
  raw_.push_back(params);
}

std::vector<msgproto::Params> BulkDataQueue::PullQueue() {
  std::lock_guard lock(mu_);
  // Swapping in an empty vector under the lock means a message arriving during the pull lands
  // either in this result or in the next one, never in both.
  return std::exchange(raw_, {});
}

BatchBulkHelper::BatchBulkHelper(printer::Printer* printer, BatchBulkConfig config)
    : printer_(printer),
      batch_cb_(std::move(config.BatchCallback)),
      start_cb_(std::move(config.StartCallback)),
      stop_cb_(std::move(config.StopCallback)),
      interval_(config.BatchInterval > 0. && std::isfinite(config.BatchInterval) ? config.BatchInterval : 0.5) {}

std::shared_ptr<BatchBulkHelper> BatchBulkHelper::New(printer::Printer* printer, BatchBulkConfig config) {
  return std::shared_ptr<BatchBulkHelper>(new BatchBulkHelper(printer, std::move(config)));
}

double BatchBulkHelper::BatchInterval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

common::Status BatchBulkHelper::SetBatchInterval(double seconds) {
  // The negated comparison also refuses NaN, for which every ordering test is false; isfinite then
  // refuses infinity.
  if (!(seconds > 0.) || !std::isfinite(seconds)) {
    return common::Fail(common::Errorf("Invalid batch interval %v", seconds));
  }
  std::lock_guard lock(mu_);
  interval_ = seconds;
  return common::Ok();
}

bool BatchBulkHelper::IsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

common::Result<ClientID> BatchBulkHelper::AddClientImpl(ClientCallback cb, bool sync_start) {
  ClientID id = 0;
  bool need_start = false;
  {
    std::lock_guard lock(mu_);
    id = ++next_client_id_;
    clients_.push_back({id, std::move(cb)});
    need_start = !started_ && !start_scheduled_;
    // Claimed under the same lock that adds the client. A second client added before the scheduled
    // start has run sees the flag and returns with its id, so one start serves both.
    if (need_start) start_scheduled_ = true;
  }
  if (!need_start) return id;
  reactor::Reactor* r = printer_->GetReactor();
  if (!sync_start && r != nullptr && r->IsRunning()) {
    std::weak_ptr<BatchBulkHelper> weak = weak_from_this();
    r->RegisterAsyncCallback([weak](double) {
      if (auto self = weak.lock()) {
        if (auto st = self->Start(); !st) logging::Exceptionf("BatchBulkHelper start callback error: %s", st.error().Message());
      }
      return value::Value();
    });
    return id;
  }
  // When this fails, Start has already emptied the client list and told this callback, so the
  // caller has no id to remove.
  RETURN_IF_ERROR(Start());
  return id;
}

// Leaves the sensor running even when the list becomes empty: ProcBatch then has nobody to call
// and so never reaches its check for remaining clients. Only a declining client or a failed batch
// leads to Stop.
void BatchBulkHelper::RemoveClient(ClientID id) {
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [id](const ClientEntry& c) { return c.id == id; });
}

common::Status BatchBulkHelper::Start() {
  {
    std::lock_guard lock(mu_);
    start_scheduled_ = false;
    if (started_) return common::Ok();
    // Set before the start callback runs, so a client added meanwhile joins this start instead of
    // scheduling another. If the start fails, that client is dropped and told along with the
    // others.
    started_ = true;
  }
  if (start_cb_) {
    if (auto st = start_cb_(); !st) {
      std::vector<ClientEntry> dropped;
      {
        std::lock_guard lock(mu_);
        started_ = false;
        dropped = std::exchange(clients_, {});
      }
      TellDropped(dropped, st.error());
      return st;
    }
  }
  reactor::Reactor* r = printer_->GetReactor();
  std::weak_ptr<BatchBulkHelper> weak = weak_from_this();
  std::lock_guard lock(mu_);
  // The first batch comes one interval after the start: at time 10.0 with an interval of 0.5 the
  // timer first fires at 10.5. Should the helper be gone by then, kNever keeps the timer from
  // firing again.
  timer_ = r->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->ProcBatch(eventtime) : reactor::kNever;
      },
      r->Monotonic() + interval_);
  return common::Ok();
}

void BatchBulkHelper::Stop() {
  reactor::TimerPtr timer;
  bool was_started = false;
  {
    std::lock_guard lock(mu_);
    clients_.clear();
    // The handle is taken out under the lock but unregistered outside it. started_ stays true
    // until the stop callback has returned, so a client added in between does not schedule its own
    // start and is picked up by the restart check below.
    timer = std::exchange(timer_, nullptr);
    was_started = started_;
  }
  if (timer) printer_->GetReactor()->UnregisterTimer(timer);
  if (!was_started) return;
  if (stop_cb_) {
    if (auto st = stop_cb_(); !st) {
      logging::Exceptionf("BatchBulkHelper stop callback error: %s", st.error().Message());
      std::lock_guard lock(mu_);
      clients_.clear();
    }
  }
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    started_ = false;
    restart = !clients_.empty();
  }
  // Clients that arrived while the sensor was being stopped get a fresh start.
  if (restart) {
    if (auto st = Start(); !st) logging::Exceptionf("BatchBulkHelper start callback error: %s", st.error().Message());
  }
}

// A client that is not told would wait for batches for ever and never subscribe again;
// once told, it may subscribe again at once, which starts a fresh stream.
void BatchBulkHelper::TellDropped(const std::vector<ClientEntry>& dropped, const common::Error& why) {
  const value::Value notice(value::Map{{"error", value::Value(why.Message())}});
  for (const auto& c : dropped) (void)c.cb(notice);
}

// Returns the time of the next run, or kNever once Stop has been called. After a Stop that
// restarted the sensor, a new timer is already registered, so this one must still end.
double BatchBulkHelper::ProcBatch(double eventtime) {
  auto msg = batch_cb_(eventtime);
  if (!msg) {
    logging::Exceptionf("BatchBulkHelper batch callback error: %s", msg.error().Message());
    std::vector<ClientEntry> dropped;
    {
      std::lock_guard lock(mu_);
      // Copied first because Stop clears the list. The clients are told only after Stop, when
      // started_ is false again, so one that subscribes from inside its callback gets a new start.
      dropped = clients_;
    }
    Stop();
    TellDropped(dropped, msg.error());
    return reactor::kNever;
  }
  if (msg->IsNull() || (msg->IsMap() && msg->AsMap().empty())) return eventtime + BatchInterval();
  std::vector<ClientEntry> clients;
  {
    std::lock_guard lock(mu_);
    // The loop works on a copy because callbacks run unlocked and may add or remove clients. A
    // client added during the loop gets its first data with the next batch.
    clients = clients_;
  }
  for (const auto& c : clients) {
    if (c.cb(*msg)) continue;
    std::size_t remaining = 0;
    {
      std::lock_guard lock(mu_);
      std::erase_if(clients_, [&](const ClientEntry& e) { return e.id == c.id; });
      // Counted on the live list, not on the copy, so a client that joined during this loop keeps
      // the sensor running.
      remaining = clients_.size();
    }
    if (remaining == 0) {
      Stop();
      return reactor::kNever;
    }
  }
  return eventtime + BatchInterval();
}

common::Status BatchBulkHelper::AddMuxEndpoint(const std::string& path, const std::string& key,
                                               const std::string& value, value::Map start_reply) {
  {
    std::lock_guard lock(mu_);
    webhooks_start_ = std::move(start_reply);
  }
  auto obj = TRY(printer_->LookupObject("webhooks"));
  auto* wh = dynamic_cast<webhooks::WebHooks*>(obj.get());
  if (wh == nullptr) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  std::weak_ptr<BatchBulkHelper> weak = weak_from_this();
  return wh->RegisterMuxEndpoint(path, key, value, [weak](webhooks::WebRequest& req) -> common::Status {
    auto self = weak.lock();
    if (!self) return common::Ok();
    return self->AddAPIClient(req);
  });
}

common::Status BatchBulkHelper::AddAPIClient(webhooks::WebRequest& req) {
  auto client = TRY(BatchWebhooksClient::New(req));
  value::Map start;
  {
    std::lock_guard lock(mu_);
    start = webhooks_start_;
  }
  std::weak_ptr<BatchBulkHelper> weak = weak_from_this();
  // Passing true for sync_start makes a failing start return its error here, so the subscription
  // is refused, instead of the error only being logged at a later reactor turn. The start reply
  // below is sent only after the client was added.
  RETURN_IF_ERROR(webhooks::RunOnReactor(*printer_, req.GetClientConnection(), [weak, client]() -> common::Status {
    auto self = weak.lock();
    if (!self) return common::Ok();
    RETURN_IF_ERROR(self->AddClientImpl([client](const value::Value& msg) { return client->HandleBatch(msg); }, true));
    return common::Ok();
  }));
  return req.Send(value::Value(std::move(start)));
}

common::Result<std::shared_ptr<BatchWebhooksClient>> BatchWebhooksClient::New(const webhooks::WebRequest& req) {
  auto tmpl = TRY(req.GetDict("response_template", value::Value(value::Map{})));
  if (!tmpl.IsMap()) return common::Fail(webhooks::WebRequestErrorf("Invalid Argument Type [%s]", "response_template"));
  return std::shared_ptr<BatchWebhooksClient>(new BatchWebhooksClient(req.GetClientConnection(), tmpl.AsMap()));
}

// Returning false on a closed connection is how an API client leaves: ProcBatch then removes it.
// Each batch goes into a fresh copy of the template, so a template {"id": 7} yields {"id": 7,
// "params": batch} every time.
bool BatchWebhooksClient::HandleBatch(const value::Value& msg) {
  if (!cconn_ || cconn_->IsClosed()) return false;
  value::Map out = template_;
  out.Set("params", msg);
  cconn_->Send(value::Value(std::move(out)));
  return true;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  std::string s = common::Sprintf("%g", v);
  // Text with no point, exponent or letter n is a bare integer, so 3 becomes "3.0", while "1e+06"
  // stays as it is.
  if (s.find_first_of(".eEnN") == std::string::npos && !std::isinf(v)) s += ".0";
  return s;
}

std::string FormatFloatList(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatFloat(values[i]);
  }
  return out + "]";
}

}  // namespace zelto::extras::bulk_sensor

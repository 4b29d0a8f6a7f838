#include "motionhost/internal/webhooks/query.h"

#include <chrono>
#include <set>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::webhooks {
namespace {

value::Value ObjectStatus(printer::Printer& printer, const std::string& name, double eventtime) {
  configfile::ObjectPtr obj = printer.LookupObjectDefault(name, nullptr);
  if (auto* provider = dynamic_cast<configfile::StatusProvider*>(obj.get())) {
    value::Value st = provider->GetStatus(eventtime);
    if (st.IsMap()) return st;
  }
  return value::Value(value::Map{});
}

}  // namespace

common::Result<std::shared_ptr<QueryStatusHelper>> QueryStatusHelper::New(printer::Printer& printer) {
  auto obj = TRY(printer.LookupObject("webhooks"));
  auto wh = std::dynamic_pointer_cast<WebHooks>(obj);
  if (!wh) return common::Fail(errors::NewConfigError("webhooks object has an unexpected type"));
  std::shared_ptr<QueryStatusHelper> qs(new QueryStatusHelper(printer));
  QueryStatusHelper* self = qs.get();
  RETURN_IF_ERROR(wh->RegisterEndpoint("objects/list", [self](WebRequest& r) { return self->HandleList(r); }));
  RETURN_IF_ERROR(
      wh->RegisterEndpoint("objects/query", [self](WebRequest& r) { return self->HandleQuery(r, false); }));
  RETURN_IF_ERROR(
      wh->RegisterEndpoint("objects/subscribe", [self](WebRequest& r) { return self->HandleQuery(r, true); }));
  std::weak_ptr<QueryStatusHelper> weak = qs;
  printer.RegisterEventHandler("zelto:disconnect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto q = weak.lock()) q->Stop();
    return value::Value();
  });
  return qs;
}

QueryStatusHelper::~QueryStatusHelper() { Stop(); }

void QueryStatusHelper::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    subscriptions_.clear();
    sub_order_.clear();
    stop_cv_.notify_all();
    t = std::move(ticker_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

common::Status QueryStatusHelper::HandleList(WebRequest& req) {
  std::vector<std::string> names;
  for (const auto& o : printer_.Objects()) {
    if (dynamic_cast<configfile::StatusProvider*>(o.obj.get()) != nullptr) names.push_back(o.name);
  }
  return req.Send(value::Map{{"objects", value::Value(names)}});
}

common::Status QueryStatusHelper::HandleQuery(WebRequest& req, bool subscribe) {
  value::Value objects = TRY(req.GetDict("objects"));
  QueryRequest query;
  for (const auto& [name, fields] : objects.AsMap()) {
    if (fields.IsNull()) {
      query.objects.emplace_back(name, std::nullopt);
      continue;
    }
    if (!fields.IsList()) return common::Fail(WebRequestErrorf("Invalid argument"));
    std::vector<std::string> list;
    for (const auto& f : fields.AsList()) {
      if (!f.IsText()) return common::Fail(WebRequestErrorf("Invalid argument"));
      list.push_back(f.AsText());
    }
    query.objects.emplace_back(name, std::move(list));
  }
  value::Value tmpl = TRY(req.GetDict("response_template", value::Value(value::Map{})));
  query.tmpl = tmpl.AsMap();

  std::lock_guard lock(mu_);
  value::Value result = TRY(DoQueryLocked(&query, req.GetClientConnection()));
  RETURN_IF_ERROR(req.Send(result));
  if (subscribe && req.GetClientConnection()) {
    const ClientConnection* key = req.GetClientConnection().get();
    RemoveSubscriptionLocked(key);
    query.conn = req.GetClientConnection();
    subscriptions_[key] = std::move(query);
    sub_order_.push_back(key);
    StartTickerLocked();
    // The reply goes out before any push of the new subscription can.
    req.ReplyNow();
  }
  return common::Ok();
}

void QueryStatusHelper::RemoveSubscriptionLocked(const ClientConnection* conn) {
  subscriptions_.erase(conn);
  std::erase(sub_order_, conn);
}

common::Result<value::Value> QueryStatusHelper::DoQueryLocked(QueryRequest* one_time,
                                                              const std::shared_ptr<ClientConnection>& requester) {
  // Drop the subscriptions of closed clients before reading anything.
  std::vector<const ClientConnection*> closed;
  for (const auto* key : sub_order_) {
    if (subscriptions_.at(key).conn->IsClosed()) closed.push_back(key);
  }
  for (const auto* key : closed) RemoveSubscriptionLocked(key);

  std::vector<std::string> names;
  std::set<std::string> seen;
  auto collect = [&](const QueryRequest& q) {
    for (const auto& [name, fields] : q.objects) {
      if (seen.insert(name).second) names.push_back(name);
    }
  };
  if (one_time != nullptr) collect(*one_time);
  for (const auto* key : sub_order_) collect(subscriptions_.at(key));

  // Every status is read once per evaluation, on the reactor: providers are only ever
  // called there, and what they return cannot change afterwards.
  printer::Printer& printer = printer_;
  auto snapshot = TRY(CallOnReactor(printer_, requester, [&printer, names]() -> common::Result<value::Value> {
    reactor::Reactor* r = printer.GetReactor();
    double eventtime = r != nullptr ? r->Monotonic() : ApiEventTime(printer);
    value::Map statuses;
    for (const auto& name : names) statuses.Set(name, ObjectStatus(printer, name, eventtime));
    return value::Value(value::Map{{"eventtime", eventtime}, {"status", value::Value(std::move(statuses))}});
  }));
  value::Value eventtime = *snapshot.Find("eventtime");
  const value::Map& cache = snapshot.Find("status")->AsMap();

  std::optional<value::Value> outcome;
  auto evaluate = [&](QueryRequest& q, bool is_sub) {
    value::Map status;
    for (auto& [name, fields] : q.objects) {
      const value::Value& obj_status = *cache.Find(name);
      if (!fields) {
        std::vector<std::string> all;
        for (const auto& [k, v] : obj_status.AsMap()) all.push_back(k);
        if (all.empty()) {
          if (!is_sub) status.Set(name, value::Map{});
          continue;
        }
        fields = std::move(all);
      }
      const value::Value* last = nullptr;
      if (auto it = last_query_.find(name); it != last_query_.end()) last = &it->second;
      value::Map taken;
      for (const auto& field : *fields) {
        const value::Value* cur = obj_status.Find(field);
        value::Value current = cur != nullptr ? *cur : value::Value();
        if (is_sub) {
          const value::Value* prev = last != nullptr ? last->Find(field) : nullptr;
          if (current == (prev != nullptr ? *prev : value::Value())) continue;
        }
        taken.Set(field, std::move(current));
      }
      if (!taken.empty() || !is_sub) status.Set(name, value::Value(std::move(taken)));
    }
    if (is_sub && status.empty()) return;
    value::Value params = value::Map{{"eventtime", eventtime}, {"status", value::Value(std::move(status))}};
    if (!is_sub) {
      outcome = std::move(params);
      return;
    }
    value::Map push = q.tmpl;
    push.Set("params", std::move(params));
    q.conn->Send(value::Value(std::move(push)));
  };
  if (one_time != nullptr) evaluate(*one_time, false);
  for (const auto* key : sub_order_) evaluate(subscriptions_.at(key), true);

  last_query_.clear();
  for (const auto& [name, st] : cache) last_query_[name] = st;
  if (outcome) return *outcome;
  return value::Value(value::Map{{"eventtime", eventtime}, {"status", value::Map{}}});
}

void QueryStatusHelper::StartTickerLocked() {
  if (ticker_running_ || stopping_) return;
  if (ticker_.joinable()) ticker_.join();  // an earlier ticker that has ended
  ticker_running_ = true;
  ticker_ = common::StartThread("zelto-ticker", [this] { TickLoop(); });
}

void QueryStatusHelper::TickLoop() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kSubscriptionInterval));
  auto next = clock::now() + interval;
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_cv_.wait_until(lock, next, [&] { return stopping_; })) {
      ticker_running_ = false;
      return;
    }
    if (subscriptions_.empty()) {
      ticker_running_ = false;
      return;
    }
    auto result = DoQueryLocked(nullptr, nullptr);
    if (!result) logging::Debugf("webhooks: status update skipped: %s", result.error().Message());
    // Ticks that fell during the evaluation are dropped, not caught up.
    next += interval;
    auto now = clock::now();
    while (next <= now) next += interval;
  }
}

}  // namespace zelto::webhooks

// Batching of streaming sensors: the microcontroller packs samples into bulk messages,
// a BulkDataQueue collects them as they arrive (on the serial reader thread), and a
// BatchBulkHelper turns everything collected into one batch per period that it hands
// to every client, starting the sensor with the first client and stopping it after the
// last one leaves. BatchWebhooksClient forwards batches to one API connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::mcu {
class MCU;
}

namespace zelto::extras::bulk_sensor {

inline constexpr const char* kBulkDataFormat = "sensor_bulk_data oid=%c sequence=%hu data=%*s";

// Raw bulk-data messages of one sensor oid. The handler appends on the serial reader
// thread; the reactor pulls.
class BulkDataQueue {
 public:
  static std::shared_ptr<BulkDataQueue> New(mcu::MCU& mcu, int oid, const std::string& format = kBulkDataFormat);
  // Every queued message in arrival order; the queue is left empty.
  std::vector<msgproto::Params> PullQueue();
  void ClearQueue() { (void)PullQueue(); }
  // For tests and other feeds: what the response handler does.
  void HandleData(const msgproto::Params& params);

 protected:
  BulkDataQueue() = default;

 private:
  std::mutex mu_;
  std::vector<msgproto::Params> raw_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> resp_;
};

using ClientID = std::int64_t;
// true keeps the client; false asks for its removal. A sensor that fails to start or
// stops for an error sends each client one last message, {"error": text} with no
// "data", and drops it.
using ClientCallback = std::function<bool(const value::Value& msg)>;
// A batch message (a map; empty or null for nothing to send).
using BatchCallback = std::function<common::Result<value::Value>(double eventtime)>;

struct BatchBulkConfig {
  bulk_sensor::BatchCallback BatchCallback;
  std::function<common::Status()> StartCallback;
  std::function<common::Status()> StopCallback;
  // Exactly 0 selects 0.5 s. A negative (or not finite) interval would reschedule the
  // timer into the past on every turn and keep the reactor spinning: it also gets 0.5.
  double BatchInterval = 0.;
};

// The callbacks of a sensor object that the batch helper must not keep alive (it lives
// as long as its endpoint): each runs only while the object does.
template <typename T>
BatchBulkConfig WeakCallbacks(std::weak_ptr<T> weak, common::Result<value::Value> (T::*batch)(),
                              common::Status (T::*start)(), common::Status (T::*stop)(), double interval) {
  BatchBulkConfig cfg;
  cfg.BatchCallback = [weak, batch](double) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return value::Value();
    return ((*self).*batch)();
  };
  cfg.StartCallback = [weak, start]() -> common::Status {
    auto self = weak.lock();
    return self ? ((*self).*start)() : common::Ok();
  };
  cfg.StopCallback = [weak, stop]() -> common::Status {
    auto self = weak.lock();
    return self ? ((*self).*stop)() : common::Ok();
  };
  cfg.BatchInterval = interval;
  return cfg;
}

class BatchBulkHelper : public std::enable_shared_from_this<BatchBulkHelper> {
 public:
  static std::shared_ptr<BatchBulkHelper> New(printer::Printer* printer, BatchBulkConfig config);

  double BatchInterval() const;
  // Refuses an interval that is not above 0 or not finite (it stays as it was): the
  // timer would run again at once, for ever.
  common::Status SetBatchInterval(double seconds);
  bool IsStarted() const;
  // Any thread. Starts the sensor with the first client: at a later turn of the
  // reactor when it runs, else at once (and then returns the start's error).
  common::Result<ClientID> AddClient(ClientCallback cb) { return AddClientImpl(std::move(cb), false); }
  void RemoveClient(ClientID id);
  // Registers the streaming API endpoint; `start_reply` answers each subscription.
  common::Status AddMuxEndpoint(const std::string& path, const std::string& key, const std::string& value,
                                value::Map start_reply = {});
  // The endpoint handler (on an API reader thread).
  common::Status AddAPIClient(webhooks::WebRequest& req);

  // One batch period, as the timer runs it (public for tests).
  double ProcBatch(double eventtime);

 private:
  struct ClientEntry {
    ClientID id;
    ClientCallback cb;
  };
  BatchBulkHelper(printer::Printer* printer, BatchBulkConfig config);
  common::Result<ClientID> AddClientImpl(ClientCallback cb, bool sync_start);
  common::Status Start();
  void Stop();
  static void TellDropped(const std::vector<ClientEntry>& dropped, const common::Error& why);

  printer::Printer* printer_;
  BatchCallback batch_cb_;
  std::function<common::Status()> start_cb_;
  std::function<common::Status()> stop_cb_;
  mutable std::mutex mu_;
  double interval_ = 0.5;
  reactor::TimerPtr timer_;
  std::vector<ClientEntry> clients_;
  ClientID next_client_id_ = 0;
  bool started_ = false;
  bool start_scheduled_ = false;
  value::Map webhooks_start_;
};

// Forwards batches to one API connection inside its response template.
class BatchWebhooksClient {
 public:
  static common::Result<std::shared_ptr<BatchWebhooksClient>> New(const webhooks::WebRequest& req);
  bool HandleBatch(const value::Value& msg);

 private:
  BatchWebhooksClient(std::shared_ptr<webhooks::ClientConnection> conn, value::Map tmpl)
      : cconn_(std::move(conn)), template_(std::move(tmpl)) {}
  std::shared_ptr<webhooks::ClientConnection> cconn_;
  value::Map template_;
};

// The shortest text that reads back as the same double, with ".0" for integral
// values ("3.0", "0.1", "1.234567e+06").
std::string FormatFloat(double v);
// "[1.0, 2.5]"
std::string FormatFloatList(const std::vector<double>& values);

}  // namespace zelto::extras::bulk_sensor

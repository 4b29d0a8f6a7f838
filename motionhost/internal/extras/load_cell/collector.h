// Two small carriers of a load cell's sample stream: APIClientHelper keeps the clients
// of one stream and fans every message out to them (and turns an API subscription into
// a client), and LoadCellSampleCollector gathers the rows of a load cell's published
// stream that fall into a time window, until a number of rows or a print time is
// reached.
//
// Threads: messages are sent and collected on the reactor; clients are added there too
// (the API subscription hops to the reactor to add its client). The waiting operations
// pause the reactor, so batches keep arriving meanwhile; they run on the reactor only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/load_cell/sensor.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"

namespace zelto::load_cell {

// A number of a sample message as an integer (a float truncated toward zero) or as a
// double; 0 for anything that is no number.
std::int64_t ToInt(const value::Value& v);
double ToDouble(const value::Value& v);
// Entry `index` of every row long enough to have one, as doubles.
std::vector<double> SelectColumn(const value::List& rows, std::size_t index);

class APIClientHelper : public std::enable_shared_from_this<APIClientHelper> {
 public:
  using StartCallback = std::function<common::Status()>;
  static std::shared_ptr<APIClientHelper> New(printer::Printer* printer, StartCallback start_cb = nullptr);

  // The client stays registered even when the start callback fails; its error is
  // returned.
  common::Status AddClient(bulk_sensor::ClientCallback cb);
  std::size_t ClientCount() const;
  // Calls every client (outside the lock); those that answer false are removed.
  void Send(const value::Value& msg);
  // Registers the API mux endpoint whose callers become clients; `start_reply` answers
  // each subscription.
  common::Status AddMuxEndpoint(const std::string& path, const std::string& key, const std::string& value,
                                value::Map start_reply);

 private:
  struct Client {
    std::int64_t id;
    bulk_sensor::ClientCallback cb;
  };
  APIClientHelper() = default;
  common::Status Subscribe(webhooks::WebRequest& req);

  printer::Printer* printer_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Client> clients_;
  std::int64_t next_client_id_ = 0;
  value::Map webhooks_start_;
  StartCallback start_cb_;
};

// The stream a collector subscribes to: a load cell's published rows [time, force or
// null, counts, tare counts or null].
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual common::Status AddClient(bulk_sensor::ClientCallback cb) = 0;
  virtual SensorPtr GetSensor() const = 0;
};

// How much a sensor's error and overflow counters grew during a collection.
struct SensorErrors {
  std::int64_t errors = 0;
  std::int64_t overflows = 0;
  bool operator==(const SensorErrors&) const = default;
};

struct Collected {
  value::List rows;
  // None when neither counter grew.
  std::optional<SensorErrors> errors;
};

class LoadCellSampleCollector : public std::enable_shared_from_this<LoadCellSampleCollector> {
 public:
  static std::shared_ptr<LoadCellSampleCollector> New(printer::Printer* printer, SampleSource& source);

  // Subscribes and collects rows from `min_time` on; nothing when already collecting.
  void StartCollecting(std::optional<double> min_time = std::nullopt);
  bool IsStarted() const;
  // Ends the collection: what was kept, and the collector is idle again.
  Collected StopCollecting();
  // A copy of what was kept so far.
  Collected Pull() const;
  // Collects until `n` rows are kept (or fails with the time-out error).
  common::Result<Collected> CollectMin(std::int64_t n);
  // Collects until a row after `print_time` arrives (or fails with the time-out error).
  common::Result<Collected> CollectUntil(double print_time);
  // The client callback: false once the collector no longer collects.
  bool OnSamples(const value::Value& msg);

 private:
  LoadCellSampleCollector() = default;
  Collected Finish();
  std::optional<SensorErrors> Growth() const;
  common::Result<Collected> WaitUntil(double deadline);

  printer::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  SampleSource* source_ = nullptr;
  std::shared_ptr<SensorMcu> mcu_;
  double sps_ = 0;
  mutable std::mutex mu_;
  double min_time_ = 0;
  double max_time_ = 0;
  double min_count_ = 0;
  bool is_started_ = false;
  value::List samples_;
  std::int64_t errors_ = 0, overflows_ = 0;
  std::int64_t start_errors_ = 0, start_overflows_ = 0;
};

}  // namespace zelto::load_cell

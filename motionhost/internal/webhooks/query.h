// Status queries and subscriptions: "objects/list", "objects/query" and
// "objects/subscribe", with a ticker that pushes changed fields every 250 ms while
// anyone subscribes.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::webhooks {

inline constexpr double kSubscriptionInterval = 0.25;

class QueryStatusHelper : public std::enable_shared_from_this<QueryStatusHelper> {
 public:
  static common::Result<std::shared_ptr<QueryStatusHelper>> New(printer::Printer& printer);
  ~QueryStatusHelper();
  // Ends the ticker and waits for it.
  void Stop();

 private:
  using FieldList = std::optional<std::vector<std::string>>;
  struct QueryRequest {
    std::shared_ptr<ClientConnection> conn;
    std::vector<std::pair<std::string, FieldList>> objects;
    value::Map tmpl;
  };

  explicit QueryStatusHelper(printer::Printer& printer) : printer_(printer) {}
  common::Status HandleList(WebRequest& req);
  common::Status HandleQuery(WebRequest& req, bool subscribe);
  // One evaluation over the one-time request (when given) and every subscription.
  common::Result<value::Value> DoQueryLocked(QueryRequest* one_time, const std::shared_ptr<ClientConnection>& requester);
  void RemoveSubscriptionLocked(const ClientConnection* conn);
  void StartTickerLocked();
  void TickLoop();

  printer::Printer& printer_;
  std::mutex mu_;
  std::map<const ClientConnection*, QueryRequest> subscriptions_;
  std::vector<const ClientConnection*> sub_order_;
  std::map<std::string, value::Value> last_query_;
  bool ticker_running_ = false;
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  std::thread ticker_;
};

}  // namespace zelto::webhooks

// The form stream "/ws": the touchscreen follows the running procedure without polling.
//
// Every connection belongs to one run (procedure and start counter) of the module. A
// broadcast task looks at the current form every 50 ms and sends a changed form or
// progress, encoded once, to the clients of that run; clients of any other run are
// closed, which is how the touchscreen learns that the procedure is over. Each client
// keeps at most one message waiting, always the newest, so a slow touchscreen skips
// forms instead of falling behind. Button presses come back on the same connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/sync.h"
#include "server/core/webengine/engine.h"
#include "server/modules/services/models/models.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services {

inline constexpr std::chrono::milliseconds kBroadcastTick{50};
inline constexpr std::size_t kStreamReadLimit = 1u << 20;

class servicesWSServer {
 public:
  struct Run {
    std::shared_ptr<IService> service;
    std::uint64_t generation = 0;
    // Answers only from the printer itself (ServicesModule::PrinterOnly); a client on
    // another host may still follow the run.
    bool printer_only = false;
    bool operator==(const Run&) const = default;
  };
  // `current` gives the module's current run.
  explicit servicesWSServer(std::function<Run()> current);
  // Closes every client, waits for their sessions to end and stops the broadcast task.
  ~servicesWSServer();

  void StartBroadcast();
  // The handler of GET "/ws".
  void Handle(webengine::Context& c);
  std::size_t ClientCount() const;

 private:
  class servicesWSClient;
  friend class servicesWSClient;

  void broadcastCurrentFormLoop();
  void closeClientsExcept(const Run& run);
  void broadcast(const Run& run, const std::string& message);
  bool handleInteraction(const Run& run, const SendInteraction& answer);
  void session(webengine::WebSocket& ws, Run run, bool from_printer, std::string first);
  void remove(servicesWSClient* client);

  std::function<Run()> current_;
  mutable std::mutex clientsMu;
  std::condition_variable clientsGone;
  std::set<std::shared_ptr<servicesWSClient>> clients;
  std::size_t sessions_ = 0;  // from the upgrade request until the engine drops the session; guarded by clientsMu
  common::Signal stop_;
  std::thread broadcaster_;
};

// Whether the request comes from the printer itself: a loopback peer. A request to the
// printer's own network address counts as remote, as it does for the engine's gate.
bool FromPrinter(const webengine::Context& c);

// Whether a request whose Origin header is `origin` may open the stream from `host`
// (its Host header): no Origin, or one naming the same host (and port).
bool OriginAllowed(const std::string& origin, const std::string& host);

}  // namespace varnod::modules::services

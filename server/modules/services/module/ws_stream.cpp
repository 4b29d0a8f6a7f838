#include "server/modules/services/module/ws_stream.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "server/core/modframe/log.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/services/module/helpers/utils/utils.h"

namespace varnod::modules::services {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The remembered progress equals the new one: both absent, or both present and equal.
bool SameProgress(const std::optional<ProgressTracker>& a, const std::optional<ProgressTracker>& b) { return a == b; }

}  // namespace

bool OriginAllowed(const std::string& origin, const std::string& host) {
  if (origin.empty()) return true;
  // "scheme://host[:port][/...]": the host part must be the request's host.
  const auto scheme = origin.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = origin.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  return !rest.empty() && Lower(rest) == Lower(host);
}

bool FromPrinter(const webengine::Context& c) {
  return webengine::IsLoopbackHost(webengine::SplitHostPort(c.RemoteAddr()).first);
}

// One connection: its run, the one waiting message and the shutdown that happens once.
class servicesWSServer::servicesWSClient {
 public:
  servicesWSClient(servicesWSServer& server, webengine::WebSocket& ws, Run run, bool from_printer)
      : server_(server), connection(ws), run_(std::move(run)), from_printer_(from_printer) {}

  const Run& run() const { return run_; }

  // The enqueue rule: never more than one message waiting, and that the newest. A
  // client that connected just before a tick already has the form that tick sends:
  // the same message is not given twice in a row.
  void Enqueue(std::string message) {
    {
      std::lock_guard lock(last_mu_);
      if (message == last_) return;
      last_ = message;
    }
    if (send.TrySend(message)) return;
    (void)send.TryRecv();
    (void)send.Send(std::move(message));  // returns at once when the client is gone
  }

  void Shutdown() {
    std::call_once(closeOnce, [&] {
      send.Close();  // the done signal: waiters and the writer stop
      server_.remove(this);
      connection.Close();
    });
  }

  void writePump() {
    while (auto message = send.Recv()) {
      if (!connection.WriteText(*message)) break;
    }
    Shutdown();
  }

  void readPump() {
    for (;;) {
      auto frame = connection.Read();
      if (!frame) break;
      if (frame->size() > kStreamReadLimit) break;
      const std::optional<SendInteraction> answer = ReadStreamAnswer(*frame);
      if (!answer) break;
      if (answer->id.empty() || answer->updId <= 0) continue;
      if (run_.printer_only && !from_printer_) {
        // Dropped, not closed: the closing would tell the peer that the run is over.
        if (!refusal_logged_) SERVER_LOGF("[services] answers to a hidden service from another host are dropped");
        refusal_logged_ = true;
        continue;
      }
      if (!server_.handleInteraction(run_, *answer)) break;
    }
    Shutdown();
  }

 private:
  servicesWSServer& server_;
  webengine::WebSocket& connection;
  Run run_;
  const bool from_printer_;
  bool refusal_logged_ = false;  // the reader's own
  common::Channel<std::string> send{1};
  std::once_flag closeOnce;
  std::mutex last_mu_;
  std::string last_;  // the last message given
};

servicesWSServer::servicesWSServer(std::function<Run()> current) : current_(std::move(current)) {}

servicesWSServer::~servicesWSServer() {
  stop_.Fire();
  if (broadcaster_.joinable()) broadcaster_.join();
  // Whatever fails here, the sessions must be gone before the server: they call it.
  (void)utils::RunCatching("services stream: cannot close its clients", [this] {
    closeClientsExcept(Run{});
    std::vector<std::shared_ptr<servicesWSClient>> left;
    {
      std::lock_guard lock(clientsMu);
      left.assign(clients.begin(), clients.end());
    }
    for (auto& c : left) c->Shutdown();
  });
  std::unique_lock lock(clientsMu);
  clientsGone.wait(lock, [&] { return sessions_ == 0; });
}

void servicesWSServer::StartBroadcast() {
  broadcaster_ = common::StartThread("services-ws", [this] { broadcastCurrentFormLoop(); });
}

std::size_t servicesWSServer::ClientCount() const {
  std::lock_guard lock(clientsMu);
  return clients.size();
}

void servicesWSServer::remove(servicesWSClient* client) {
  std::lock_guard lock(clientsMu);
  for (auto it = clients.begin(); it != clients.end(); ++it) {
    if (it->get() == client) {
      clients.erase(it);
      return;
    }
  }
}

void servicesWSServer::Handle(webengine::Context& c) {
  Run run = current_();
  std::shared_ptr<ServiceUiTracker> tracker = run.service ? run.service->GetServiceUiTracker() : nullptr;
  if (!tracker || !tracker->IsReady()) return c.Status(410);
  auto first = MarshalFullFormWithProgress(tracker->GetFullFormWithProgress());
  if (!first) return c.Status(500);
  if (!c.IsWebSocketUpgrade()) return c.Status(400);
  // A page of another site must not drive the printer through the user's browser.
  if (!OriginAllowed(c.Header("Origin"), c.Header("Host"))) return c.Status(403);
  // The session counts from here: the engine runs it once the upgrade is done, which may
  // be while this server is being destroyed, and drops it unrun when the upgrade fails;
  // either way the count falls when the engine lets go of the session's callback, and the
  // destructor waits for that.
  {
    std::lock_guard lock(clientsMu);
    ++sessions_;
  }
  std::shared_ptr<void> counted(nullptr, [this](void*) {
    std::lock_guard lock(clientsMu);
    --sessions_;
    clientsGone.notify_all();
  });
  const bool from_printer = FromPrinter(c);
  c.UpgradeWebSocket([this, counted, run = std::move(run), from_printer,
                      first = std::move(*first)](webengine::WebSocket& ws) mutable {
    session(ws, std::move(run), from_printer, std::move(first));
  });
}

void servicesWSServer::session(webengine::WebSocket& ws, Run run, bool from_printer, std::string first) {
  auto client = std::make_shared<servicesWSClient>(*this, ws, std::move(run), from_printer);
  client->Enqueue(std::move(first));
  {
    std::lock_guard lock(clientsMu);
    // Upgraded while the server is going: the destructor has shut down, or will shut
    // down, only the clients it found.
    if (stop_.Fired()) return;
    clients.insert(client);
  }
  // A run that ended while the connection was upgraded gets closed by the next tick.
  std::thread writer = common::StartThread("services-wsw", [client] { client->writePump(); });
  client->readPump();
  writer.join();
  std::lock_guard lock(clientsMu);
  clients.erase(client);
}

void servicesWSServer::closeClientsExcept(const Run& run) {
  std::vector<std::shared_ptr<servicesWSClient>> doomed;
  {
    std::lock_guard lock(clientsMu);
    for (const auto& c : clients) {
      if (!(c->run() == run)) doomed.push_back(c);
    }
  }
  // Each close waits for the peer's closing handshake; a dead peer must not hold up the
  // others or the broadcast. Without a worker to be had (no thread could be started),
  // the client is closed here: late, but closed.
  for (auto& c : doomed) {
    if (utils::RunCatching("services stream: no worker to close a client",
                           [&c] { webengine::RunOnWorker([c] { c->Shutdown(); }); })) {
      c->Shutdown();
    }
  }
}

void servicesWSServer::broadcast(const Run& run, const std::string& message) {
  std::vector<std::shared_ptr<servicesWSClient>> targets;
  {
    std::lock_guard lock(clientsMu);
    for (const auto& c : clients) {
      if (c->run() == run) targets.push_back(c);
    }
  }
  for (auto& c : targets) c->Enqueue(message);
}

bool servicesWSServer::handleInteraction(const Run& run, const SendInteraction& answer) {
  Run now = current_();
  if (!(now == run) || !now.service) return false;
  auto tracker = now.service->GetServiceUiTracker();
  if (!tracker || !tracker->IsReady()) return false;
  tracker->SendInteraction(answer.id, answer.updId);
  return true;
}

void servicesWSServer::broadcastCurrentFormLoop() {
  Run last;
  std::int64_t sent_id = 0;
  std::optional<ProgressTracker> sent_progress;
  auto next = std::chrono::steady_clock::now();
  while (!stop_.Fired()) {
    next += kBroadcastTick;
    if (stop_.WaitFor(std::max(next - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()))) break;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();

    // A tick that fails (no memory for the form) is skipped; the next one tries again.
    (void)utils::RunCatching("services stream: broadcast tick failed", [&] {
      Run run = current_();
      if (!(run == last)) {
        closeClientsExcept(run);
        last = run;
        sent_id = 0;
        sent_progress.reset();
      }
      if (!run.service) return;
      auto tracker = run.service->GetServiceUiTracker();
      if (!tracker || !tracker->IsReady()) return;
      FullFormWithProgress form = tracker->GetFullFormWithProgress();
      if (form.id == sent_id && SameProgress(form.progress, sent_progress)) return;
      if (!(current_() == run)) return;
      auto message = MarshalFullFormWithProgress(form);
      if (!message) return;
      broadcast(run, *message);
      sent_id = form.id;
      sent_progress = form.progress;
    });
  }
}

}  // namespace varnod::modules::services

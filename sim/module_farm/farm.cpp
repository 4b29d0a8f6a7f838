/*
 * Runs fake printer modules on loopback HTTP ports and answers them from a script, together with a
 * resolver and a line-based TCP system manager. Start builds the modules first, then the resolver,
 * then the system manager, so the port map is complete before a client can ask for it. A module
 * request is logged, matched to a route by take, held for its delay if it has one, and written by
 * Answer. The server threads and the callers share routes, replies, log and the stop flag under
 * mu_. Stop raises that flag, wakes held replies and joins the threads, which must happen before
 * the farm goes away because the handlers keep a pointer to it.
 */
#include "sim/module_farm/farm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/format.h"

namespace sim::module_farm {

// Defined here so that the HTTP library stays out of the header. The thread runs the listen loop
// of http and has to be joined before the Server is destroyed, since destroying a joinable
// std::thread terminates the process.
struct ModuleFarm::Server {
  httplib::Server http;
  std::thread thread;
};

namespace {

// Cuts a request target at its first question mark, so "/heaters?x=1" gives "/heaters". Nothing is
// decoded, so percent escapes stay as they are in the target.
std::string PathOf(const std::string& target) {
  const auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

// The envelope a module answers an error with.
std::string Envelope(int code, const std::string& message) {
  return common::Json{{"initial_code", code}, {"message", message}, {"callstack", nullptr}}.dump();
}

// A raw text wins when a reply holds both kinds of body. With neither, only the status is set. A
// body that cannot be marshalled goes out as null.
void Answer(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  if (reply.raw) {
    res.set_content(*reply.raw, "text/plain");
  } else if (reply.body) {
    auto text = common::JsonMarshal(*reply.body);
    res.set_content(text ? *text : "null", "application/json");
  }
}

// The HTTP library is an uninstrumented shared object whose request parser keeps
// function-local statics (the set of method names). Their one-time initialisation is
// published through the static guard's atomic fast path, which the thread sanitizer
// cannot see, so the first request on a second worker read as a race on those strings.
// One request served, and its server joined, before the first farm server starts makes
// that initialisation happen before any farm worker thread exists.
void ServeOneRequestFirst() {
  // The flag is static, so the warm-up runs once in the process and not once a farm. Other threads
  // that get here meanwhile wait in call_once until it is over.
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server warm;
    warm.new_task_queue = [] { return new httplib::ThreadPool(1); };
    warm.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    const int port = warm.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;
    std::thread listener([&warm] { warm.listen_after_bind(); });
    while (!warm.is_running()) std::this_thread::yield();  // so that stop() ends the loop
    // The socket listens already, so the request waits in its backlog until the loop
    // accepts it.
    httplib::Client client("127.0.0.1", port);
    (void)client.Get("/");
    // The order matters: listen_after_bind returns only after stop, so a join before it would wait
    // forever. The join also ends the use of warm, which lives on this lambda's stack.
    warm.stop();
    listener.join();
  });
}

// Binds on loopback, `port` or any free one; the port, or -1.
int Bind(httplib::Server& http, int port) {
  // Called here because the module servers and the resolver all bind through this function before
  // their threads start.
  ServeOneRequestFirst();
  // A few threads each: a farm serves a dozen modules to one client.
  http.new_task_queue = [] { return new httplib::ThreadPool(3); };
  if (port > 0) return http.bind_to_port("127.0.0.1", port) ? port : -1;
  return http.bind_to_any_port("127.0.0.1");
}

// Send may take only part of the text, so the loop drops what was sent and goes on with the rest.
// MSG_NOSIGNAL turns a closed connection into an error return, where a SIGPIPE would end the
// process. An error drops the remaining text without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Members that are not known here are ignored, which lets ParseReplies pass a whole route with its
// method and path. Missing members keep the defaults of Reply: status 200, no body, no delay.
common::Result<Reply> ParseReply(const common::Json& j) {
  if (!j.is_object()) return common::Fail(kFarmError, "a reply is an object");
  Reply r;
  if (j.contains("status")) {
    if (!j["status"].is_number_integer()) return common::Fail(kFarmError, "a reply's status is a number");
    r.status = j["status"].get<int>();
  }
  // A body of JSON null still counts as a body and is sent as the text null, unlike a missing one,
  // which leaves the response empty.
  if (j.contains("body")) r.body = j["body"];
  if (j.contains("raw")) {
    if (!j["raw"].is_string()) return common::Fail(kFarmError, "a reply's raw body is a string");
    r.raw = j["raw"].get<std::string>();
  }
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer()) return common::Fail(kFarmError, "a reply's delay is a number");
    r.delay = std::chrono::milliseconds(j["delay_ms"].get<int>());
  }
  return r;
}

namespace {

// Three outcomes: an error for a condition that is not an object, an empty optional for a route
// without one, and the condition itself. The empty optional is a success and means that the route
// takes any request body.
common::Result<std::optional<common::Json>> ParseWhen(const common::Json& route) {
  if (!route.contains("when")) return std::optional<common::Json>();
  if (!route["when"].is_object()) return common::Fail(kFarmError, "a route's \"when\" is an object");
  return std::optional<common::Json>(route["when"]);
}

// Whether a request body satisfies a route's condition.
bool Matches(const std::optional<common::Json>& when, const std::string& body) {
  if (!when) return true;
  // A condition needs a JSON object to look into, so an empty or unparsable body fails even
  // against a condition without members. Extra members do no harm: {"tool_id": 1} accepts
  // {"tool_id": 1, "on": true} but not {"tool_id": "1"}.
  const common::Json j = common::JsonParseOrDiscarded(body);
  if (j.is_discarded() || !j.is_object()) return false;
  for (auto it = when->begin(); it != when->end(); ++it) {
    if (!j.contains(it.key()) || j[it.key()] != it.value()) return false;
  }
  return true;
}

// Gives at least one reply or an error. take relies on that, as it indexes the list with size() -
// 1.
common::Result<std::vector<Reply>> ParseReplies(const common::Json& route) {
  std::vector<Reply> out;
  if (route.contains("replies")) {
    if (!route["replies"].is_array() || route["replies"].empty()) {
      return common::Fail(kFarmError, "a route's replies are a list that is not empty");
    }
    for (const auto& r : route["replies"]) out.push_back(TRY(ParseReply(r)));
  } else {
    // The short form: the route object is itself the reply, so {"method": "POST", "path": "/",
    // "body": {}} gives one reply with status 200.
    out.push_back(TRY(ParseReply(route)));
  }
  return out;
}

}  // namespace

common::Result<std::unique_ptr<ModuleFarm>> ModuleFarm::Start(const common::Json& script, int resolver_port) {
  if (!script.is_object()) return common::Fail(kFarmError, "the script is a JSON object");
  // The constructor is private, so make_unique cannot reach it. From here on an early return
  // destroys the farm, whose destructor runs Stop on whatever was started.
  std::unique_ptr<ModuleFarm> farm(new ModuleFarm());
  if (script.contains("modules")) {
    const auto& modules = script["modules"];
    if (!modules.is_object()) return common::Fail(kFarmError, "\"modules\" is an object");
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      const auto& m = it.value();
      std::vector<Route> routes;
      if (m.contains("routes")) {
        for (const auto& r : m["routes"]) {
          if (!r.contains("method") || !r.contains("path") || !r["method"].is_string() || !r["path"].is_string()) {
            return common::Fail(common::Errorf(kFarmError, "a route of %s needs a method and a path", it.key()));
          }
          routes.push_back(Route{r["method"].get<std::string>(), r["path"].get<std::string>(), TRY(ParseReplies(r)),
                                 TRY(ParseWhen(r))});
        }
      }
      // A port that is missing or not an integer becomes 0, which lets Bind choose a free one.
      const int port = m.contains("port") && m["port"].is_number_integer() ? m["port"].get<int>() : 0;
      RETURN_IF_ERROR(farm->startModule(it.key(), port, std::move(routes)));
    }
  }
  // Started after the modules, since it hands out their ports and also waits until their servers
  // run.
  RETURN_IF_ERROR(farm->startResolver(resolver_port));
  std::map<std::string, std::string> replies;
  int manager_port = 0;
  if (script.contains("system_manager")) {
    const auto& sm = script["system_manager"];
    if (sm.contains("port") && sm["port"].is_number_integer()) manager_port = sm["port"].get<int>();
    if (sm.contains("replies")) {
      for (auto it = sm["replies"].begin(); it != sm["replies"].end(); ++it) {
        // Only string replies are kept. An item with another type is left out, so a query for it
        // is answered "error" and an action "ok".
        if (it.value().is_string()) replies[it.key()] = it.value().get<std::string>();
      }
    }
  }
  RETURN_IF_ERROR(farm->startSystemManager(manager_port, std::move(replies)));
  return farm;
}

// Out of line because destroying servers_ needs the complete Server type. After an explicit Stop
// the call here returns at once.
ModuleFarm::~ModuleFarm() { Stop(); }

common::Status ModuleFarm::startModule(const std::string& name, int port, std::vector<Route> routes) {
  auto server = std::make_unique<Server>();
  auto handler = [this, name](const httplib::Request& req, httplib::Response& res) {
    // Logged before the reply is looked up, so requests that end in a 404 are in the log too. A
    // waiter in WaitForRequests can therefore wake while the reply is still held by its delay.
    log(LoggedRequest{name, req.method, req.target, req.body});
    auto reply = take(name, req.method, PathOf(req.target), req.body);
    if (!reply) {
      res.status = 404;
      res.set_content(Envelope(404, common::Sprintf("no scripted reply for %s %s", req.method, PathOf(req.target))),
                      "application/json");
      return;
    }
    if (reply->delay.count() > 0) {
      // The wait gives up mu_ while it sleeps, so other requests go on, but it keeps one of this
      // server's three worker threads busy. When the farm stops, the wait ends early and the reply
      // is still written. A zero or negative delay never gets here.
      std::unique_lock lock(mu_);
      stopping_.wait_for(lock, reply->delay, [this] { return stopped_; });
    }
    Answer(*reply, res);
  };
  // The pattern takes every path, so an unknown one reaches the handler and gets the farm's own
  // envelope.
  server->http.Get(".*", handler);
  server->http.Post(".*", handler);
  server->http.Put(".*", handler);
  server->http.Delete(".*", handler);
  server->http.Patch(".*", handler);
  const int bound = Bind(server->http, port);
  if (bound <= 0) return common::Fail(common::Errorf(kFarmError, "cannot listen for %s on port %d", name, port));
  {
    std::lock_guard lock(mu_);
    ports_[name] = bound;
    // Stored even when the list is empty, because SetReplies accepts only modules that have an
    // entry here. It happens before the listen thread starts, so the first request already finds
    // its routes.
    routes_[name] = std::move(routes);
  }
  // The thread gets the plain pointer because the unique_ptr is moved into servers_ next. The
  // Server itself stays at its heap address when that vector grows.
  Server* s = server.get();
  server->thread = std::thread([s] { s->http.listen_after_bind(); });
  servers_.push_back(std::move(server));
  return common::Ok();
}

common::Status ModuleFarm::startResolver(int port) {
  auto server = std::make_unique<Server>();
  server->http.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    // Logged under "resolver", although the table lists the resolver as "module-resolver". The
    // control routes below are not logged, so reading the log does not change it.
    log(LoggedRequest{"resolver", req.method, req.target, req.body});
    common::Json table = common::Json::object();
    {
      std::lock_guard lock(mu_);
      for (const auto& [name, p] : ports_) table[name] = p;
    }
    // The resolver lists itself, as the server's does: clients wait for that entry to
    // know the server is up.
    if (!table.contains("module-resolver")) table["module-resolver"] = resolverPort_;
    res.set_content(table.dump(), "application/json");
  });
  server->http.Get("/farm/requests", [this](const httplib::Request&, httplib::Response& res) {
    common::Json list = common::Json::array();
    for (const auto& r : Requests()) {
      list.push_back({{"module", r.module}, {"method", r.method}, {"path", r.path}, {"body", r.body}});
    }
    res.set_content(list.dump(), "application/json");
  });
  server->http.Delete("/farm/requests", [this](const httplib::Request&, httplib::Response&) { ClearRequests(); });
  server->http.Put("/farm/reply", [this](const httplib::Request& req, httplib::Response& res) {
    const common::Json j = common::JsonParseOrDiscarded(req.body);
    auto fail = [&res](const std::string& why) {
      res.status = 400;
      res.set_content(Envelope(400, why), "application/json");
    };
    // A control request carries the same members as a scripted route plus its module, so
    // ParseReplies and ParseWhen read it unchanged. The reply is 400 with the reason when a part
    // is missing or malformed, or when SetReplies does not know the module.
    if (j.is_discarded() || !j.is_object() || !j.contains("module") || !j.contains("method") || !j.contains("path")) {
      fail("a reply names its module, method and path");
      return;
    }
    auto replies = ParseReplies(j);
    auto when = ParseWhen(j);
    if (!replies || !when) {
      fail(!replies ? replies.error().Message() : when.error().Message());
      return;
    }
    if (auto st = SetReplies(j["module"].get<std::string>(), j["method"].get<std::string>(),
                             j["path"].get<std::string>(), std::move(*replies), *when);
        !st) {
      fail(st.error().Message());
    }
  });
  const int bound = Bind(server->http, port);
  if (bound <= 0) return common::Fail(common::Errorf(kFarmError, "cannot listen for the resolver on port %d", port));
  // Written before the listen thread starts, so the handler above can read it without the lock.
  resolverPort_ = bound;
  Server* s = server.get();
  server->thread = std::thread([s] { s->http.listen_after_bind(); });
  servers_.push_back(std::move(server));
  // startModule does not wait for its own server, so this loop covers the modules as well as the
  // resolver. Stop depends on it, since it ends the loops through stop().
  for (const auto& srv : servers_) {
    while (!srv->http.is_running()) std::this_thread::yield();
  }
  return common::Ok();
}

common::Status ModuleFarm::startSystemManager(int port, std::map<std::string, std::string> replies) {
  {
    std::lock_guard lock(mu_);
    systemManagerReplies_ = std::move(replies);
  }
  // Kept in the member at once, so that Stop closes the socket even when bind or listen fails
  // below.
  systemManagerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (systemManagerFd_ < 0) return common::Fail(kFarmError, "cannot open the system manager's socket");
  const int one = 1;
  ::setsockopt(systemManagerFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(systemManagerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(systemManagerFd_, 16) != 0) {
    return common::Fail(common::Errorf(kFarmError, "cannot listen for the system manager on port %d: %s", port,
                                       std::strerror(errno)));
  }
  // Port 0 lets the kernel choose, so the real port is read back from the socket. It is stored
  // before the thread starts.
  socklen_t len = sizeof addr;
  ::getsockname(systemManagerFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  systemManagerPort_ = ntohs(addr.sin_port);
  systemManagerThread_ = std::thread([this] { serveSystemManager(); });
  return common::Ok();
}

void ModuleFarm::serveSystemManager() {
  for (;;) {
    // The 100 ms limit is how the thread notices a stop, as nothing else wakes it. An interrupted
    // poll leaves revents at 0, so the loop just comes round again after looking at stopped_.
    pollfd p{systemManagerFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(systemManagerFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One request a connection: a line of JSON.
    std::string line;
    char buf[1024];
    // Connections are served one after another, so a silent client holds up the next for up to 2
    // seconds a read. The size is checked before each read, so a line can pass 65536 bytes by at
    // most 1023. A timeout, a closed connection or the size limit ends the reading without a
    // newline, and what has arrived is still logged and parsed.
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    log(LoggedRequest{kSystemManagerName, "TCP", "", line});
    const common::Json req = common::JsonParseOrDiscarded(line);
    std::string answer = "error";
    if (!req.is_discarded() && req.is_object()) {
      const bool query = req.contains("get") && req["get"].is_string();
      const bool action = req.contains("cmd") && req["cmd"].is_string();
      // With both members present, "get" names the item. The answer gets no newline; closing the
      // connection marks its end.
      const std::string name = query ? req["get"].get<std::string>() : action ? req["cmd"].get<std::string>() : "";
      std::lock_guard lock(mu_);
      if (auto it = systemManagerReplies_.find(name); it != systemManagerReplies_.end()) {
        answer = it->second;
      } else if (action) {
        answer = "ok";
      }
    }
    WriteAll(fd, answer);
    ::close(fd);
  }
}

int ModuleFarm::PortOf(const std::string& module) const {
  std::lock_guard lock(mu_);
  auto it = ports_.find(module);
  return it == ports_.end() ? 0 : it->second;
}

common::Status ModuleFarm::SetReplies(const std::string& module, const std::string& method, const std::string& path,
                                      std::vector<Reply> replies, const std::optional<common::Json>& when) {
  if (replies.empty()) return common::Fail(kFarmError, "a route needs a reply");
  std::lock_guard lock(mu_);
  auto it = routes_.find(module);
  if (it == routes_.end()) return common::Fail(common::Errorf(kFarmError, "the farm has no module %s", module));
  for (Route& r : it->second) {
    // The condition is part of a route's identity, so a route with a condition and one without can
    // share method and path.
    if (r.method == method && r.path == path && r.when == when) {
      r.replies = std::move(replies);
      // The new list is played from its start, however far the old one had got.
      r.next = 0;
      return common::Ok();
    }
  }
  // A conditioned route goes before the routes without a condition, which would
  // otherwise answer its requests.
  auto at = it->second.end();
  // With routes [tool 1, plain] for one path, adding tool 2 gives [tool 1, tool 2, plain]:
  // conditions are tried in the order they were added and the plain route last. A new route
  // without a condition goes to the end, as does a conditioned one that finds no plain route.
  if (when) {
    at = std::find_if(it->second.begin(), it->second.end(),
                      [&](const Route& r) { return r.method == method && r.path == path && !r.when; });
  }
  it->second.insert(at, Route{method, path, std::move(replies), when});
  return common::Ok();
}

void ModuleFarm::SetReply(const std::string& module, const std::string& method, const std::string& path,
                          Reply reply, const std::optional<common::Json>& when) {
  (void)SetReplies(module, method, path, {std::move(reply)}, when);
}

void ModuleFarm::SetSystemManagerReply(const std::string& item, std::string reply) {
  std::lock_guard lock(mu_);
  systemManagerReplies_[item] = std::move(reply);
}

std::optional<Reply> ModuleFarm::take(const std::string& module, const std::string& method, const std::string& path,
                                      const std::string& body) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(module);
  if (it == routes_.end()) return std::nullopt;
  for (Route& r : it->second) {
    if (r.method != method || r.path != path || !Matches(r.when, body)) continue;
    // The reply is copied under the lock, so a later SetReplies cannot change it while it is
    // delayed or written. With two replies next goes 0, 1 and stays at 1, which gives first,
    // second, second and so on.
    const Reply reply = r.replies[std::min(r.next, r.replies.size() - 1)];
    if (r.next + 1 < r.replies.size()) ++r.next;
    return reply;
  }
  return std::nullopt;
}

void ModuleFarm::log(LoggedRequest request) {
  std::function<void(const LoggedRequest&)> sink;
  {
    std::lock_guard lock(mu_);
    log_.push_back(request);
    if (log_.size() > kMaxLoggedRequests) log_.pop_front();
    // The sink is copied here and called after the lock is released, so it may call back into the
    // farm, for example Requests, without a deadlock. Calls from different server threads can
    // overlap.
    sink = sink_;
  }
  logged_.notify_all();
  if (sink) sink(request);
}

void ModuleFarm::SetRequestSink(std::function<void(const LoggedRequest&)> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

std::vector<LoggedRequest> ModuleFarm::Requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

std::vector<LoggedRequest> ModuleFarm::Requests(const std::string& module, const std::string& method,
                                                const std::string& path) const {
  std::vector<LoggedRequest> out;
  std::lock_guard lock(mu_);
  for (const auto& r : log_) {
    // The log keeps the query, so it is cut off here for the comparison; the returned entries
    // still carry it.
    if (r.module == module && r.method == method && PathOf(r.path) == path) out.push_back(r);
  }
  return out;
}

void ModuleFarm::ClearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

bool ModuleFarm::WaitForRequests(const std::string& module, const std::string& method, const std::string& path,
                                 std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate counts afresh in the current log at the start and after each wake. Requests
  // logged before the call count, while those removed by ClearRequests or pushed out by the size
  // limit do not. The result is false when the time runs out first.
  return logged_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : log_) n += r.module == module && r.method == method && PathOf(r.path) == path;
    return n >= count;
  });
}

void ModuleFarm::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under the lock before the wake-up, so a handler about to wait for its delay either sees
    // the flag or gets the notification. Without this the joins below would have to wait out the
    // delays.
    stopped_ = true;
  }
  stopping_.notify_all();
  for (auto& s : servers_) s->http.stop();
  for (auto& s : servers_) {
    if (s->thread.joinable()) s->thread.join();
  }
  if (systemManagerThread_.joinable()) systemManagerThread_.join();
  // Closed only after the join, because the thread polls this descriptor until it sees the flag.
  if (systemManagerFd_ >= 0) ::close(systemManagerFd_);
  systemManagerFd_ = -1;
}

}  // namespace sim::module_farm

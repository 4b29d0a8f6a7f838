// A fake module farm: our stand-in for the printer server as the touchscreen sees it.
// One object (or the sim_module_farm program) serves the module resolver (POST "/" gives
// the name-to-port map), one HTTP port per scripted module answering its routes with
// scripted replies, and a fake system manager (one JSON request per TCP connection).
// Every request is logged with its method, path and body, so a test or a developer can
// see what the interface asked, and replies can be changed while it runs.
//
// The script is JSON:
//   {
//     "modules": {
//       "gcode-player": {
//         "port": 0,                       // 0: any free port
//         "routes": [
//           {"method": "POST", "path": "/", "body": {...}},          // 200 with the body
//           {"method": "GET", "path": "/heaters", "replies": [        // in turn; the last stays
//              {"status": 200, "body": {...}, "delay_ms": 0},
//              {"status": 500, "body": {"initial_code": 500, "message": "..."}}]},
//           {"method": "GET", "path": "/raw", "raw": "text"},          // a body that is no JSON
//           {"method": "PUT", "path": "/tool", "when": {"tool_id": 1}, "body": {...}}]
//       }
//     },
//     "system_manager": {"port": 0, "replies": {"wifi_conn_status": "True", "ip_list": "..."}}
//   }
// A route's "path" matches the request path without its query; a route with "when"
// matches only requests whose JSON body holds each of its members with an equal value
// (one route per tool, say). The first route that matches answers. A request that no
// route matches is answered 404 with a request-error envelope. The system manager answers a
// query {"get": item} or an action {"cmd": name} with the reply under that name, "ok"
// for an action without one and "error" for an unknown query.
//
// Control routes on the resolver's port: GET "/farm/requests" (the log), DELETE
// "/farm/requests" (empties it), PUT "/farm/reply" with {"module", "method", "path", an
// optional "when" and "replies" or a single reply's "status", "body", "raw", "delay_ms"}.
// The log keeps the newest kMaxLoggedRequests requests, so a farm left running for a
// demonstration does not grow without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace sim::module_farm {

inline constexpr common::ErrorKind kFarmError{"module_farm"};

// The module name under which the system manager's requests are logged.
inline constexpr char kSystemManagerName[] = "system-manager";
inline constexpr std::size_t kMaxLoggedRequests = 10000;

struct Reply {
  int status = 200;
  std::optional<common::Json> body;  // written as JSON
  std::optional<std::string> raw;    // written as it is
  std::chrono::milliseconds delay{0};
};

struct LoggedRequest {
  std::string module;
  std::string method;
  std::string path;  // with its query
  std::string body;
};

// Reads one reply from its script form.
common::Result<Reply> ParseReply(const common::Json& j);

class ModuleFarm {
 public:
  // Starts every server of the script on 127.0.0.1; the resolver on `resolver_port`
  // (0: any free port).
  static common::Result<std::unique_ptr<ModuleFarm>> Start(const common::Json& script, int resolver_port = 0);
  ~ModuleFarm();
  ModuleFarm(const ModuleFarm&) = delete;
  ModuleFarm& operator=(const ModuleFarm&) = delete;

  int ResolverPort() const { return resolverPort_; }
  // 0 for a module the script does not have.
  int PortOf(const std::string& module) const;
  int SystemManagerPort() const { return systemManagerPort_; }

  // Replaces the replies of the route with this method, path and body condition (adding
  // the route when there is none).
  common::Status SetReplies(const std::string& module, const std::string& method, const std::string& path,
                            std::vector<Reply> replies, const std::optional<common::Json>& when = std::nullopt);
  void SetReply(const std::string& module, const std::string& method, const std::string& path, Reply reply,
                const std::optional<common::Json>& when = std::nullopt);
  void SetSystemManagerReply(const std::string& item, std::string reply);

  std::vector<LoggedRequest> Requests() const;
  // The requests of one route (path without query), oldest first.
  std::vector<LoggedRequest> Requests(const std::string& module, const std::string& method,
                                      const std::string& path) const;
  void ClearRequests();
  // Waits until the route has been asked at least `count` times in all.
  bool WaitForRequests(const std::string& module, const std::string& method, const std::string& path,
                       std::size_t count, std::chrono::milliseconds timeout) const;

  // Where each logged request also goes (the program prints it); set before requests come.
  void SetRequestSink(std::function<void(const LoggedRequest&)> sink);

  void Stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<Reply> replies;
    std::optional<common::Json> when;
    std::size_t next = 0;
  };
  struct Server;

  ModuleFarm() = default;
  common::Status startModule(const std::string& name, int port, std::vector<Route> routes);
  common::Status startResolver(int port);
  common::Status startSystemManager(int port, std::map<std::string, std::string> replies);
  void log(LoggedRequest request);
  // The reply of a route, taking it in turn; none when the route is unknown.
  std::optional<Reply> take(const std::string& module, const std::string& method, const std::string& path,
                            const std::string& body);
  void serveSystemManager();

  mutable std::mutex mu_;
  mutable std::condition_variable logged_;
  std::map<std::string, int> ports_;
  std::map<std::string, std::vector<Route>> routes_;
  std::map<std::string, std::string> systemManagerReplies_;
  std::deque<LoggedRequest> log_;
  std::function<void(const LoggedRequest&)> sink_;
  std::vector<std::unique_ptr<Server>> servers_;
  int resolverPort_ = 0;
  int systemManagerPort_ = 0;
  int systemManagerFd_ = -1;
  std::thread systemManagerThread_;
  bool stopped_ = false;
  // Wakes the replies held by a delay when the farm stops, so that a stop never waits
  // out a reply held longer than a test runs.
  std::condition_variable stopping_;
};

}  // namespace sim::module_farm

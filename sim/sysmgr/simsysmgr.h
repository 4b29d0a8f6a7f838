// Our stand-in for the printer operating system's system-manager service: a TCP server
// that takes one JSON request per connection (a line), answers it and closes. The query
// "header_data" is answered from the named file itself (the firmware container header);
// every other query ("nets", "ip_list", "timezone_list", ...) with the reply a test set
// for it, else "error"; every action ("update software", "connect", "brightness_set",
// ...) with the reply set for it, else "ok". "restart_gui_task" is closed without a
// reply, as the service does; a request whose name a test refuses is reset without a
// reply. Every request is recorded, with the SHA-256 of the file an
// installation names, so a test can tell which bytes were handed over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace sim::sysmgr {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  // Every request as one JSON line, when not empty.
  std::string record_path;
};

struct Recorded {
  common::Json request;
  std::string file_sha256;  // of "filepath" when the request names a readable file
};

class SystemManagerSim {
 public:
  explicit SystemManagerSim(Options options);
  ~SystemManagerSim();
  SystemManagerSim(const SystemManagerSim&) = delete;
  SystemManagerSim& operator=(const SystemManagerSim&) = delete;

  common::Status Start();
  void Stop();
  std::uint16_t port() const { return port_; }
  std::string address() const;

  // The reply to an action ("ok" unless set) or to a query ("error" unless set), by the
  // request's "cmd" or "get".
  void SetReply(const std::string& name, std::string reply);
  // Requests named `name` are recorded and then refused: the connection is reset without
  // a reply, so the client's exchange fails (Accept takes the refusal back).
  void Refuse(const std::string& name);
  void Accept(const std::string& name);
  // Requests named `name` are recorded and their replies held until Release(name) (or
  // the stand-in stops): a slow system manager, while every other request is answered.
  void Hold(const std::string& name);
  void Release(const std::string& name);
  std::vector<Recorded> Requests() const;
  // The recorded requests whose "cmd" or "get" is `name`.
  std::vector<Recorded> Requests(const std::string& name) const;

 private:
  void Serve();
  // False when the reply is held and the descriptor now belongs to its thread.
  bool Handle(int fd);
  static void Reply(int fd, std::string_view reply);
  std::string Answer(const common::Json& request, Recorded& record);

  Options opts_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::set<std::string> refused_;
  std::set<std::string> held_;
  std::condition_variable released_;
  std::vector<std::thread> held_threads_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

// The header of a firmware container file as "header_data" answers it, or nothing.
std::string HeaderDataOf(const std::string& path);

}  // namespace sim::sysmgr

// A motion host for the tests of the modules that talk to it: a Unix socket in a
// temporary directory that serves any number of connections at once, as the server's
// modules each hold their own. It answers "objects/query" and "objects/subscribe" from
// the status objects a test sets, "objects/list" with their names, and every other
// request with {} unless the test's answer function says otherwise. Subscribed
// connections get the pushes a test sends. Every request frame is recorded.
//
// A test can make it hang (it reads but answers nothing) and drop every connection (as
// a motion host that exits does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace varnod::modules::hw_interaction::testing {

class MotionHostStandIn {
 public:
  // The reply frame's "result" (or a whole {"error": ...} object when it has
  // "error"), or nothing for the default answer.
  using Answer = std::function<std::optional<common::Json>(const std::string& method, const common::Json& params)>;

  MotionHostStandIn();
  ~MotionHostStandIn();
  MotionHostStandIn(const MotionHostStandIn&) = delete;
  MotionHostStandIn& operator=(const MotionHostStandIn&) = delete;

  const std::string& path() const { return path_; }

  void SetAnswer(Answer answer);
  // Sets fields of a status object (merged into what it had).
  void SetStatus(const std::string& object, const common::Json& fields);
  // Sets the fields and pushes exactly them to every subscriber.
  void Push(const std::string& object, const common::Json& fields);
  // While hung, requests are read and recorded but never answered.
  void Hang(bool hung);
  // Closes every connection and removes the socket, as a motion host that exits; Resume
  // listens again.
  void GoAway();
  void Resume();

  // Every request received so far, and those of one method.
  std::vector<common::Json> Requests() const;
  std::vector<common::Json> Requests(const std::string& method) const;
  // Waits until `n` requests of the method have arrived.
  bool WaitRequests(const std::string& method, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int Subscribers() const;

 private:
  struct Peer;
  void Listen();
  void AcceptLoop();
  void Serve(std::shared_ptr<Peer> peer);
  void Handle(Peer& peer, const common::Json& frame);
  common::Json QueryResult(const common::Json& params) const;

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Answer answer_;
  std::map<std::string, common::Json> status_;
  std::vector<common::Json> requests_;
  std::vector<std::shared_ptr<Peer>> peers_;
  bool hung_ = false;
  bool stopping_ = false;
  std::thread accept_;
  std::vector<std::thread> serving_;
};

}  // namespace varnod::modules::hw_interaction::testing

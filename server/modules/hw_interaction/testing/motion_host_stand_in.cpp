/*
 * Plays a motion host over a Unix socket: one thread accepts connections and gives each its own
 * serving thread, which cuts the byte stream into frames at the 0x03 byte and answers them through
 * Handle. Requests, status objects, the peer list and the flags are shared under mu_, while each
 * peer's write_mu keeps its outgoing frames whole and its descriptor valid during a send. Where
 * both locks are held, mu_ is taken first, and no frame is written with mu_ held.
 */
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace varnod::modules::hw_interaction::testing {

// Owned jointly by peers_ and the serving thread. Entries stay in peers_ after the connection
// ends, so `closed` and an fd of -1 mark the dead ones.
struct MotionHostStandIn::Peer {
  int fd = -1;
  std::mutex write_mu;
  bool subscribed = false;  // guarded by the stand-in's mu_
  bool closed = false;      // guarded by the stand-in's mu_

  // Holds write_mu for the whole frame, because an answer from the serving thread and a push from
  // a test's thread may meet on one socket.
  void Write(const std::string& frame) {
    std::lock_guard lock(write_mu);
    if (fd < 0) return;
    std::string_view rest = frame;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a send to a client that has gone into an error return; otherwise
      // SIGPIPE could end the test process. A send may take only part of the frame, hence the
      // loop.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

MotionHostStandIn::MotionHostStandIn() {
  char tmpl[] = "/tmp/motion-host-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  path_ = dir_ + "/zelto.sock";
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  // Listening starts before the constructor returns, so a client can dial path() at once even if
  // the accept thread has not run yet.
  Listen();
  accept_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the accept thread is joined, no peer or serving thread can be added, so
// serving_ can be walked without the lock. GoAway then wakes the reads that the serving threads
// block in, without which their joins would wait for the clients to hang up.
MotionHostStandIn::~MotionHostStandIn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  (void)!::write(stop_pipe_[1], "x", 1);
  accept_.join();
  GoAway();
  for (auto& t : serving_) t.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  std::filesystem::remove_all(dir_);
}

void MotionHostStandIn::Listen() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) return;
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
}

void MotionHostStandIn::AcceptLoop() {
  for (;;) {
    int listening;
    {
      std::lock_guard lock(mu_);
      listening = listen_fd_;
    }
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listening, POLLIN, 0}};
    // The 20 ms limit lets the loop notice a listener that GoAway closed or Resume opened, since
    // neither writes to the stop pipe. With no listener only the pipe is polled.
    if (::poll(fds, listening >= 0 ? 2 : 1, 20) < 0) continue;
    if (fds[0].revents != 0) return;
    if (listening < 0 || (fds[1].revents & POLLIN) == 0) continue;
    std::lock_guard lock(mu_);
    // GoAway may have closed the polled socket since the poll. Holding mu_ from this check through
    // accept4 keeps it from being closed in between.
    if (listen_fd_ != listening) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto peer = std::make_shared<Peer>();
    peer->fd = fd;
    peers_.push_back(peer);
    serving_.emplace_back([this, peer] { Serve(peer); });
  }
}

// A read can end in the middle of a frame or bring several. If `{"id":1}`, 0x03 and `{"id"` arrive
// together, the first frame is handled and the rest waits in `pending` for the next read.
void MotionHostStandIn::Serve(std::shared_ptr<Peer> peer) {
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(peer->fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\x03')) != std::string::npos;) {
      const common::Json frame = common::JsonParseOrDiscarded(pending.substr(0, end));
      pending.erase(0, end + 1);
      // Text that does not parse is dropped: it is neither recorded nor answered.
      if (!frame.is_discarded()) Handle(*peer, frame);
    }
  }
  {
    std::lock_guard lock(mu_);
    peer->closed = true;
    peer->subscribed = false;
  }
  // Closing under write_mu keeps the descriptor from vanishing during a send or a shutdown. The -1
  // then makes later writes return early, so they cannot hit another file that was given the same
  // number.
  std::lock_guard lock(peer->write_mu);
  ::close(peer->fd);
  peer->fd = -1;
}

// Reads status_, so the caller must hold mu_. Only the keys of "objects" count: a known object
// comes back with all its fields whatever the request lists for it, and an unknown one as {}.
common::Json MotionHostStandIn::QueryResult(const common::Json& params) const {
  common::Json status = common::Json::object();
  if (params.is_object() && params.contains("objects") && params["objects"].is_object()) {
    for (auto it = params["objects"].begin(); it != params["objects"].end(); ++it) {
      auto known = status_.find(it.key());
      status[it.key()] = known != status_.end() ? known->second : common::Json::object();
    }
  }
  return common::Json{{"eventtime", 1.0}, {"status", status}};
}

void MotionHostStandIn::Handle(Peer& peer, const common::Json& frame) {
  Answer answer;
  common::Json result = common::Json::object();
  if (!frame.is_object()) return;
  const std::string method = frame.value("method", "");
  const common::Json params = frame.contains("params") ? frame["params"] : common::Json::object();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(frame);
    cv_.notify_all();
    // Recording comes before this check, so a test can wait for a request that is never answered.
    // Frames without an id are recorded but get no reply.
    if (hung_ || !frame.contains("id")) return;
    // Copied so that the function runs after mu_ is released and may itself call SetStatus or
    // Requests.
    answer = answer_;
    if (method == "objects/query" || method == "objects/subscribe") result = QueryResult(params);
    // Set before the reply is written, so a push from another thread can reach the client ahead of
    // the subscription's answer. It also stands when the answer function returns an error.
    if (method == "objects/subscribe") peer.subscribed = true;
    if (method == "objects/list") {
      common::Json names = common::Json::array();
      for (const auto& [name, fields] : status_) names.push_back(name);
      result = common::Json{{"objects", names}};
    }
  }
  common::Json reply{{"id", frame["id"]}};
  std::optional<common::Json> custom = answer ? answer(method, params) : std::nullopt;
  if (custom && custom->is_object() && custom->contains("error")) {
    reply["error"] = (*custom)["error"];
  } else {
    reply["result"] = custom ? *custom : result;
  }
  peer.Write(reply.dump() + "\x03");
}

void MotionHostStandIn::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

// Merges at the top level only: {"temperature": 20, "target": 60} given {"temperature": 21} keeps
// its target of 60, but a nested object is replaced whole.
void MotionHostStandIn::SetStatus(const std::string& object, const common::Json& fields) {
  std::lock_guard lock(mu_);
  common::Json& current = status_[object];
  if (!current.is_object()) current = common::Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) current[it.key()] = it.value();
}

void MotionHostStandIn::Push(const std::string& object, const common::Json& fields) {
  SetStatus(object, fields);
  const std::string frame =
      common::Json{{"params", {{"eventtime", 2.0}, {"status", {{object, fields}}}}}}.dump() + "\x03";
  // The subscribers are copied so that a send that blocks on a slow client does not hold mu_ and
  // stall the other connections.
  std::vector<std::shared_ptr<Peer>> subscribers;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : peers_) {
      if (p->subscribed && !p->closed) subscribers.push_back(p);
    }
  }
  for (const auto& p : subscribers) p->Write(frame);
}

void MotionHostStandIn::Hang(bool hung) {
  std::lock_guard lock(mu_);
  hung_ = hung;
}

void MotionHostStandIn::GoAway() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());
  for (const auto& p : peers_) {
    std::lock_guard write_lock(p->write_mu);
    // Shut down, not closed: this ends the serving thread's blocked read, and that thread then
    // closes the descriptor it was using.
    if (p->fd >= 0) ::shutdown(p->fd, SHUT_RDWR);
    p->subscribed = false;
  }
}

void MotionHostStandIn::Resume() { Listen(); }

std::vector<common::Json> MotionHostStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<common::Json> MotionHostStandIn::Requests(const std::string& method) const {
  std::vector<common::Json> out;
  for (const common::Json& r : Requests()) {
    if (r.is_object() && r.value("method", "") == method) out.push_back(r);
  }
  return out;
}

// Counts from construction on, not from the call, so a test that expects a second request passes
// 2. False means the timeout passed first. The predicate runs with mu_ held and therefore reads
// requests_ itself; Requests() would lock again.
bool MotionHostStandIn::WaitRequests(const std::string& method, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const common::Json& r : requests_) count += r.is_object() && r.value("method", "") == method ? 1 : 0;
    return count >= n;
  });
}

int MotionHostStandIn::Subscribers() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& p : peers_) n += p->subscribed && !p->closed ? 1 : 0;
  return n;
}

}  // namespace varnod::modules::hw_interaction::testing

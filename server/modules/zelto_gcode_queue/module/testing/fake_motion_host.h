// A motion host for tests of what the server sends it: a Unix socket in a temporary
// directory that accepts the server's connections, keeps every frame it receives and
// answers each request that has an id (with {"id", "result": {}} unless the test's
// answer function says otherwise), except those the test's silence takes: those it
// accepts and never answers, as a motion host that hangs. The frames are the wire form,
// so a test checks exactly what reached the motion host.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnod::modules::zelto_gcode_queue::testing {

class FakeMotionHost {
 public:
  // Frames compare by content, whatever the order of their members.
  using Frame = nlohmann::json;
  // The answer to a request frame; nothing means the default success.
  using Answer = std::function<std::optional<Frame>(const Frame& request)>;

  FakeMotionHost() {
    char tmpl[] = "/tmp/fake-motion-host-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/zelto.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 4) != 0) {
      std::abort();
    }
    if (::pipe(stop_) != 0 || ::pipe(drop_) != 0) std::abort();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeMotionHost() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(drop_[0]);
    ::close(drop_[1]);
    std::filesystem::remove_all(dir_);
  }
  FakeMotionHost(const FakeMotionHost&) = delete;
  FakeMotionHost& operator=(const FakeMotionHost&) = delete;

  const std::string& path() const { return path_; }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // The requests for which `silent` holds get no answer, ever.
  void SetSilence(std::function<bool(const Frame& request)> silent) {
    std::lock_guard lock(mu_);
    silent_ = std::move(silent);
  }
  // Closes the connection it serves, as a motion host that restarts does; the next
  // connection is accepted as before. Returns once it is closed.
  void DropConnection() {
    std::unique_lock lock(mu_);
    const std::size_t drops = drops_;
    (void)!::write(drop_[1], "x", 1);
    cv_.wait(lock, [&] { return drops_ > drops; });
  }
  // How many connections the motion host has accepted.
  std::size_t Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Every frame received so far, decoded.
  std::vector<Frame> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until `n` frames have arrived; false after `timeout`.
  bool WaitFrames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

 private:
  void Serve() {
    int conn = -1;
    std::string pending;
    for (;;) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_fd_, POLLIN, 0}, {drop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[2].revents != 0) {
        char byte;
        (void)!::read(drop_[0], &byte, 1);
        if (conn >= 0) ::close(conn);
        conn = -1;
        pending.clear();
        {
          std::lock_guard lock(mu_);
          ++drops_;
        }
        cv_.notify_all();
        continue;
      }
      if (conn < 0) {
        conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          std::lock_guard lock(mu_);
          ++connections_;
        }
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) {
        ::close(conn);
        conn = -1;
        pending.clear();
        continue;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\x03')) != std::string::npos;) {
        const Frame frame = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        Reply(conn, frame);
      }
    }
    if (conn >= 0) ::close(conn);
  }

  void Reply(int conn, const Frame& frame) {
    Answer answer;
    bool silent = false;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
      answer = answer_;
      silent = silent_ && silent_(frame);
    }
    cv_.notify_all();
    if (silent || !frame.is_object() || !frame.contains("id")) return;
    std::optional<Frame> reply = answer ? answer(frame) : std::nullopt;
    if (!reply) reply = Frame{{"result", Frame::object()}};
    (*reply)["id"] = frame["id"];
    const std::string text = reply->dump() + '\x03';
    // The server may have hung up meanwhile (a request it gave up on): that ends the
    // reply, not the test process with SIGPIPE.
    for (std::size_t off = 0; off < text.size();) {
      const ssize_t w = ::send(conn, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int drop_[2] = {-1, -1};
  std::size_t drops_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Frame> frames_;
  Answer answer_;
  std::function<bool(const Frame&)> silent_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace varnod::modules::zelto_gcode_queue::testing

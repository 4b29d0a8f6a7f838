// For tests: a peer on a free loopback port that takes every connection and never
// answers, as a module, a resolver, a system manager or a form stream that hangs. It
// reads and drops what arrives, so a request goes out whole and then waits; it tells how
// many connections it took and how many the other side has closed. Release closes every
// connection it holds (the waiting calls end) and every later one at once.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace varnod::gui::testkit {

class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
        ::listen(listener_, 64) == 0 && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port_ = ntohs(sa.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // 0 when no port could be had.
  int Port() const { return port_; }
  std::size_t Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Whether `n` connections were taken, or closed by the other side, within `limit`.
  bool WaitAccepted(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }
  bool WaitClosedByPeer(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return closedByPeer_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    char buf[4096];
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (released_) {
          for (int c : held_) ::close(c);
          held_.clear();
        }
        fds.assign(1, pollfd{listener_, POLLIN, 0});
        for (int c : held_) fds.push_back(pollfd{c, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lock(mu_);
      if (fds[0].revents & POLLIN) {
        if (const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          ++accepted_;
          if (released_) {
            ::close(c);
          } else {
            held_.push_back(c);
          }
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || ::read(fds[i].fd, buf, sizeof buf) > 0) continue;
        ::close(fds[i].fd);
        std::erase(held_, fds[i].fd);
        ++closedByPeer_;
      }
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
  std::size_t closedByPeer_ = 0;
  std::thread thread_;
};

}  // namespace varnod::gui::testkit

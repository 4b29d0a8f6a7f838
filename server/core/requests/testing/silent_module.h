// For tests: a module on a free loopback port that accepts every connection and never
// answers, or (trickle) answers a 200 whose long body comes one byte every 50 ms. It tells
// how many of its connections the caller still holds open, so a test sees whether a call
// given up on has let its connection go.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace varnod::requests::standin {

class SilentModule {
 public:
  explicit SilentModule(bool trickle = false) : trickle_(trickle) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 64) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentModule() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Connections whose caller has not closed its end.
  std::size_t Open() {
    std::lock_guard lock(mu_);
    std::size_t open = 0;
    for (int c : held_) {
      // What the caller sent is read away; then an end of stream or a reset is a close.
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  }

 private:
  void Serve() {
    auto last_byte = std::chrono::steady_clock::now();
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lock(mu_);
          held_.push_back(c);
          if (trickle_) {
            const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
            (void)!::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
          }
        }
      }
      if (trickle_ && std::chrono::steady_clock::now() - last_byte >= std::chrono::milliseconds(50)) {
        last_byte = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        for (int c : held_) (void)!::send(c, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  bool trickle_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace varnod::requests::standin

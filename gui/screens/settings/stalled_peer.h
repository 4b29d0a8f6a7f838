// For tests: a peer on a free loopback port that accepts every connection and never
// answers, until it is released (then it closes them all and refuses no more). It stands
// for a module, a resolver or a system manager that hangs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace varnod::gui::screens::testing {

class StalledPeer {
 public:
  StalledPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 64) == 0) {
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        if (released_) {
          ::close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~StalledPeer() {
    Release();
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  int Port() const { return port_; }
  std::size_t Accepted() {
    std::lock_guard lock(mu_);
    return held_.size() + closed_;
  }
  // Closes every held connection; later ones are closed at once.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    for (int c : held_) ::close(c);
    closed_ += held_.size();
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool released_ = false;
  std::vector<int> held_;
  std::size_t closed_ = 0;
  std::thread thread_;
};

}  // namespace varnod::gui::screens::testing

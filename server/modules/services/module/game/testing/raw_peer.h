// A peer on loopback that answers with whatever bytes a test makes it write, at the
// pace the test sets: one that trickles its answer, never ends it or never answers.
// Each connection is read up to the end of its request (head and Content-Length body)
// and then handed to the answer function with the request's path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnod::modules::services::battleship::testing {

class RawPeer {
 public:
  // Writes the answer on `fd` for `path`; returns when done (the connection is closed
  // then). `stopping` turns true when the peer is going away.
  using Answer = std::function<void(int fd, const std::string& path, const std::atomic<bool>& stopping)>;

  // Listens on `host`:`port` (0: a free port).
  RawPeer(const std::string& host, int port, Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawPeer() {
    stopping_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  // Writes all of `bytes`; false once the other side has gone.
  static bool Write(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The answer of a peer that works: 200 with a JSON body.
  static void Ok(int fd, const std::string& json) {
    (void)Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(json.size() + 1) + "\r\nConnection: close\r\n\r\n" + json + "\n");
  }

 private:
  void Run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.emplace_back([this, c] {
        const std::string path = ReadRequest(c);
        {
          std::lock_guard lock(mu_);
          paths_.push_back(path);
        }
        answer_(c, path, stopping_);
        ::close(c);
      });
    }
  }

  // The path of the request read from `fd` (empty when it ended early).
  std::string ReadRequest(int fd) {
    std::string in;
    char buf[1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t need = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline && !stopping_) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        need = head + 4;
        const std::size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) need += std::stoul(in.substr(cl + 16));
      }
      if (need != std::string::npos && in.size() >= need) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp = in.find(' ');
    const std::size_t sp2 = sp == std::string::npos ? sp : in.find(' ', sp + 1);
    return sp2 == std::string::npos ? "" : in.substr(sp + 1, sp2 - sp - 1);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Waits `d`, or less once `stopping`.
inline void Pause(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace varnod::modules::services::battleship::testing

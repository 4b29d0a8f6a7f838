#pragma once

// A block of consecutive loopback ports for a test world whose modules find each other
// by a fixed offset from one base (the resolver's table), in tests that run side by side.
// Probing that a port is free is not enough: two processes can probe the same ports
// before either binds them, and a module that then fails to listen leaves its requests
// to another test's server. So each port of the block is also claimed by an abstract
// local socket named after it, which only one process at a time can hold and which the
// kernel releases with the process: tests that take their ports from here never share
// one. The block lies below the kernel's ephemeral range, where the ports that other
// tests are given at random cannot land.

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace varnod::modframe::testing {

class PortBlock {
 public:
  // Reserves `count` consecutive ports; Base() is 0 when no free block was found.
  explicit PortBlock(int count) {
    unsigned seed = static_cast<unsigned>(::getpid()) ^
                    static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 500 && base_ == 0; ++attempt) {
      seed = seed * 1103515245u + 12345u;
      const int base = 20000 + static_cast<int>((seed >> 8) % 12000);
      bool all = true;
      for (int p = base; p < base + count && all; ++p) all = Claim(p) && CanBind(p);
      if (all) {
        base_ = base;
      } else {
        Release();
      }
    }
  }
  ~PortBlock() { Release(); }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  int Base() const { return base_; }

 private:
  bool Claim(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name: a leading NUL, no file.
    const int n = std::snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "varnod-test-port-%d", port);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(n));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      return false;
    }
    held_.push_back(fd);
    return true;
  }
  static bool CanBind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // As the servers bind: a port whose earlier connections still wait out their close
    // is free to them, and only a listener makes it busy.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  void Release() {
    for (const int fd : held_) ::close(fd);
    held_.clear();
  }

  int base_ = 0;
  std::vector<int> held_;
};

}  // namespace varnod::modframe::testing

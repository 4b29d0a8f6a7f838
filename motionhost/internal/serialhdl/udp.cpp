/*
 * Turns a host and port into a connected IPv4 datagram socket wrapped in a FileDevice. Ipv4Addr
 * tries the cheap literal forms first and asks the resolver only for names, and OpenUDP then fixes
 * that address as the peer. Descriptors and resolver results are released by hand on the error
 * paths.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "motionhost/internal/serialhdl/device.h"

namespace zelto::serialhdl {

namespace {

// The IPv4 address inside an IPv4-mapped IPv6 address.
bool MappedV4(const struct in6_addr& a6, struct in_addr* out) {
  if (!IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  std::memcpy(&out->s_addr, &a6.s6_addr[12], 4);
  return true;
}

}  // namespace

common::Result<struct sockaddr_in> Ipv4Addr(const std::string& host, int port) {
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  struct in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (MappedV4(a6, &sa.sin_addr)) return sa;
    return common::Fail(common::Errorf("not an IPv4 address: %q", host));
  }
  struct addrinfo hints = {};
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    if (res != nullptr) freeaddrinfo(res);
    return common::Fail(common::Errorf("invalid address %q", host));
  }
  bool ok = false;
  // Only the first result counts; a plain IPv6 address there is an error even if an IPv4 one
  // follows.
  if (res->ai_family == AF_INET) {
    sa.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    ok = true;
  } else if (res->ai_family == AF_INET6) {
    ok = MappedV4(reinterpret_cast<struct sockaddr_in6*>(res->ai_addr)->sin6_addr, &sa.sin_addr);
  }
  freeaddrinfo(res);
  if (!ok) return common::Fail(common::Errorf("not an IPv4 address: %q", host));
  return sa;
}

common::Result<std::unique_ptr<FileDevice>> OpenUDP(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return common::Fail(common::Error(std::strerror(errno)));
  // One MiB each way is a request: the kernel may cap it, and a refusal does not stop the open.
  const int size = 1048576;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  auto addr = Ipv4Addr(host, port);
  if (!addr) {
    close(fd);
    return std::unexpected(addr.error());
  }
  // For a datagram socket this sends nothing; it sets the peer so that plain read() and write()
  // work.
  if (connect(fd, reinterpret_cast<const struct sockaddr*>(&*addr), sizeof(*addr)) < 0) {
    // Saved first, because close() may change errno.
    const int e = errno;
    close(fd);
    return common::Fail(common::Error(std::strerror(e)));
  }
  return std::make_unique<FileDevice>(fd, "udp");
}

}  // namespace zelto::serialhdl

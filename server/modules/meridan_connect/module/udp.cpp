#include "server/modules/meridan_connect/module/udp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace varnod::modules::meridan_connect {

namespace {

common::Error Errno(std::string_view what) {
  return common::Error(kUdpError, std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return common::Sprintf("%s:%d", text, ntohs(a.sin_port));
}

UdpSocket::UdpSocket(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_), wake_(other.wake_) {
  other.fd_ = -1;
  other.wake_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = other.fd_;
    wake_ = other.wake_;
    other.fd_ = -1;
    other.wake_ = -1;
  }
  return *this;
}

common::Result<UdpSocket> UdpSocket::Listen(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(Errno("socket"));
  UdpSocket s(fd);
  if (s.wake_ < 0) return common::Fail(Errno("eventfd"));
  // Broadcast probes reach a socket bound to every interface.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return common::Fail(common::Error(kUdpError, common::Sprintf("listen udp4 :%d: %s", port, std::strerror(errno))));
  }
  return s;
}

common::Status UdpSocket::EnableDestinationAddress() {
  const int on = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return common::Fail(Errno("setsockopt IP_PKTINFO"));
  return {};
}

common::Result<Datagram> UdpSocket::Receive(std::size_t size) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return common::Fail(Errno("poll"));
    }
    if (fds[1].revents != 0) return common::Fail(kUdpError, "closed");
    if (fds[0].revents != 0) break;
  }
  Datagram d;
  d.data.resize(size);
  iovec iov{d.data.data(), d.data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &d.from;
  msg.msg_namelen = sizeof d.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, 0);
  if (n < 0) return common::Fail(Errno("recvmsg"));
  // A longer datagram is cut to the buffer (MSG_TRUNC in msg_flags); what fits is kept.
  d.data.resize(static_cast<std::size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.to = info.ipi_addr;
    }
  }
  return d;
}

common::Status UdpSocket::Send(const std::vector<std::uint8_t>& data, const sockaddr_in& to,
                               const std::optional<in_addr>& from) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  sockaddr_in dest = to;
  msg.msg_name = &dest;
  msg.msg_namelen = sizeof dest;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (from) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = *from;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  if (::sendmsg(fd_, &msg, 0) < 0) return common::Fail(Errno("sendmsg"));
  return {};
}

int UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void UdpSocket::Close() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

std::optional<std::vector<std::uint8_t>> InterfaceHardwareAddress(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFHWADDR, &req);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  // Loopback and tunnels have no 6-byte hardware address; ARPHRD_ETHER ones do.
  if (req.ifr_hwaddr.sa_family != 1 /* ARPHRD_ETHER */) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(req.ifr_hwaddr.sa_data);
  return std::vector<std::uint8_t>(bytes, bytes + 6);
}

}  // namespace varnod::modules::meridan_connect

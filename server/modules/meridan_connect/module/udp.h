// The UDP sockets of the slicer link's services. A printer with several addresses must
// answer a request from the address the request was sent to, or the slicer drops the
// reply: the socket reports each datagram's destination address (IP_PKTINFO) and sends
// the reply from it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace varnod::modules::meridan_connect {

inline constexpr common::ErrorKind kUdpError{"meridan_connect udp"};

struct Datagram {
  std::vector<std::uint8_t> data;  // cut at the receive size
  sockaddr_in from{};
  // The local address the datagram was sent to, when the socket reports it.
  std::optional<in_addr> to;
};

// "a.b.c.d:port".
std::string AddressText(const sockaddr_in& a);

class UdpSocket {
 public:
  // An IPv4 socket bound to `port` (0: any free port) of every interface.
  static common::Result<UdpSocket> Listen(int port);
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;

  // Asks for the destination address of every received datagram.
  common::Status EnableDestinationAddress();
  // Waits for one datagram of at most `size` bytes; kUdpError "closed" once Close ran.
  common::Result<Datagram> Receive(std::size_t size);
  // Sends `data` to `to`, from the local address `from` when given.
  common::Status Send(const std::vector<std::uint8_t>& data, const sockaddr_in& to,
                      const std::optional<in_addr>& from = std::nullopt);
  int LocalPort() const;
  // Wakes a waiting Receive, which then fails; safe from another thread.
  void Close();

 private:
  explicit UdpSocket(int fd);
  int fd_ = -1;
  int wake_ = -1;  // eventfd that Close signals
};

// The hardware address of network interface `name`; nothing when the interface does not
// exist or has none.
std::optional<std::vector<std::uint8_t>> InterfaceHardwareAddress(const std::string& name);

}  // namespace varnod::modules::meridan_connect

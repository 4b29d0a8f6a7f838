// The slicer's side of the printer's UDP link, as small as the end-to-end test needs:
// the discovery probe, request/reply commands and a TFTP write client. It speaks the
// wire format directly (little-endian integers, 8-byte packet header), so the test
// checks the printer against the protocol rather than against the printer's own codec.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e::slicer {

using Bytes = std::vector<std::uint8_t>;
using Guid = std::array<std::uint8_t, 16>;

inline constexpr int kDiscoveryPort = 49149;
inline constexpr int kCommandPort = 54321;
inline constexpr int kTftpPort = 54320;

// Little-endian readers of a reply; out-of-range reads give 0.
std::uint16_t U16(const Bytes& b, std::size_t at);
std::uint32_t U32(const Bytes& b, std::size_t at);
std::int32_t I32(const Bytes& b, std::size_t at);
float F32(const Bytes& b, std::size_t at);
// A zero-padded text field of `size` bytes at `at`, read up to its first zero byte.
std::string Text(const Bytes& b, std::size_t at, std::size_t size);
Guid GuidAt(const Bytes& b, std::size_t at);
// The 8-4-4-4-12 lower-case hex text of a GUID's bytes in order.
std::string GuidText(const Guid& g);

// One UDP socket on an ephemeral loopback port.
class Socket {
 public:
  Socket();
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool SendTo(const std::string& host, int port, const Bytes& data);
  // The next datagram and the port it came from, or nothing within `within`.
  std::optional<Bytes> Receive(std::chrono::milliseconds within, int* from_port = nullptr);

 private:
  int fd_ = -1;
};

// Sends a probe text to the discovery port; the reply, if one comes within `within`.
std::optional<Bytes> Discover(const std::string& host, const std::string& probe, std::chrono::milliseconds within);

// A command packet: header (protocol, command, subcommand, total length) and payload.
Bytes Packet(std::uint16_t command, const Bytes& payload = {}, std::uint16_t subcommand = 0, std::uint16_t protocol = 1);
// Sends a command and waits for its reply (the one whose command code matches). The
// link answers one packet at a time and a handler may wait on another module, so the
// wait is generous; a lost datagram is sent again every few seconds.
std::optional<Bytes> Command(const std::string& host, const Bytes& request,
                             std::chrono::milliseconds within = std::chrono::seconds(30));

// The result code of a 12-byte result reply, or -1 when the reply is not one.
long long ResultCode(const std::optional<Bytes>& reply, std::uint16_t command);

// The outcome of a TFTP write: empty `error` on success; otherwise the text of the
// server's error packet (with its code) or a description of what went wrong locally.
struct TftpOutcome {
  std::string error;
  int error_code = 0;
  std::size_t acknowledged_block_size = 512;  // the block size in use after the options
};
// Writes `data` as `name` in octet mode; `block_size` 0 asks for no option.
TftpOutcome TftpWrite(const std::string& host, const std::string& name, const std::string& data,
                      std::size_t block_size = 0);
// A read request for `name`: the error text the server answers with ("" when none).
std::string TftpReadRefusal(const std::string& host, const std::string& name);

}  // namespace e2e::slicer

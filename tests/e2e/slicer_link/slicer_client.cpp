/*
 * Each call here opens its own socket, does one exchange with the printer and closes the socket on
 * return. Packets are built by appending integers and texts to a byte vector, and replies are read
 * back through bounds-checked readers, so a short reply shows up as zeros or a failed check.
 * Command packets and replies use little-endian helpers, while TFTP packets use a separate
 * big-endian set, and the two must not be mixed. Deadlines use the steady clock; command requests
 * and TFTP write packets are sent again on silence, whereas discovery and the read request go out
 * once.
 */
#include "tests/e2e/slicer_link/slicer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace e2e::slicer {
namespace {

using Clock = std::chrono::steady_clock;

void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// TFTP's own integers are big-endian.
void PutBe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
std::uint16_t Be16(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}
// The closing zero is part of the text on the wire: it separates a TFTP file name, mode, option
// name and option value from one another.
void PutText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// The zero-terminated texts of a TFTP packet after its opcode.
std::vector<std::string> Texts(const Bytes& b, std::size_t from) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = from; i < b.size(); ++i) {
    if (b[i] == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b[i]));
    }
  }
  return out;
}

constexpr std::uint16_t kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6;

}  // namespace

std::uint16_t U16(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}
std::uint32_t U32(const Bytes& b, std::size_t at) {
  // All four bytes are checked first, so a truncated field reads as 0 and not as its lower half.
  // The upper half is widened before the shift to keep the arithmetic unsigned: bytes 78 56 34 12
  // give 0x12345678.
  return at + 4 <= b.size() ? static_cast<std::uint32_t>(U16(b, at)) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16
                            : 0;
}
std::int32_t I32(const Bytes& b, std::size_t at) { return static_cast<std::int32_t>(U32(b, at)); }
float F32(const Bytes& b, std::size_t at) {
  const std::uint32_t raw = U32(b, at);
  float f;
  // Copying the bits reinterprets them as a float without breaking the aliasing rules.
  std::memcpy(&f, &raw, sizeof f);
  return f;
}
std::string Text(const Bytes& b, std::size_t at, std::size_t size) {
  std::string s;
  // Reading ends at the field's size, the end of the buffer or a zero, so a name that fills its
  // whole field needs no terminator.
  for (std::size_t i = at; i < at + size && i < b.size() && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
  return s;
}
Guid GuidAt(const Bytes& b, std::size_t at) {
  Guid g{};
  for (std::size_t i = 0; i < g.size() && at + i < b.size(); ++i) g[i] = b[at + i];
  return g;
}
std::string GuidText(const Guid& g) {
  std::string s;
  char hex[3];
  for (std::size_t i = 0; i < g.size(); ++i) {
    // The indexes count bytes, two digits each, so dashes fall after 8, 12, 16 and 20 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    std::snprintf(hex, sizeof hex, "%02x", g[i]);
    s += hex;
  }
  return s;
}

Socket::Socket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}
Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool Socket::SendTo(const std::string& host, int port, const Bytes& data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only numeric IPv4 addresses parse; a host name such as "localhost" returns false with nothing
  // sent.
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
  return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

std::optional<Bytes> Socket::Receive(std::chrono::milliseconds within, int* from_port) {
  const auto until = Clock::now() + within;
  for (;;) {
    // The remaining time is worked out afresh on each pass, so an interrupted or failed wait
    // doesn't extend the deadline. Less than a whole millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // Larger than any IPv4 UDP payload (65507 bytes), so a datagram is never cut short, and its
    // true length is set after the read.
    Bytes buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return buf;
  }
}

std::optional<Bytes> Discover(const std::string& host, const std::string& probe, std::chrono::milliseconds within) {
  Socket s;
  // The probe goes out exactly as long as the string, with no terminator added, so zeros that
  // belong to it must be inside the string.
  if (!s.ok() || !s.SendTo(host, kDiscoveryPort, Bytes(probe.begin(), probe.end()))) return std::nullopt;
  return s.Receive(within);
}

Bytes Packet(std::uint16_t command, const Bytes& payload, std::uint16_t subcommand, std::uint16_t protocol) {
  Bytes b;
  PutU16(b, protocol);
  PutU16(b, command);
  PutU16(b, subcommand);
  // The length field covers the 8 header bytes too: a 16-byte GUID payload gives 24.
  PutU16(b, static_cast<std::uint16_t>(8 + payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::optional<Bytes> Command(const std::string& host, const Bytes& request, std::chrono::milliseconds within) {
  Socket s;
  if (!s.ok()) return std::nullopt;
  const std::uint16_t command = U16(request, 2);
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (!s.SendTo(host, kCommandPort, request)) return std::nullopt;
    // Commands here are idempotent, so one sent twice after a lost reply does no harm.
    const auto resend = std::min(until, Clock::now() + std::chrono::seconds(5));
    while (Clock::now() < resend) {
      auto reply = s.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(resend - Clock::now()));
      // A datagram with another command code is dropped and the wait goes on without a resend.
      if (reply && U16(*reply, 2) == command) return reply;
    }
  }
  return std::nullopt;
}

// The wide return type keeps -1 apart from every 32-bit code: 0xFFFFFFFF comes back as 4294967295.
long long ResultCode(const std::optional<Bytes>& reply, std::uint16_t command) {
  if (!reply || reply->size() != 12 || U16(*reply, 2) != command || U16(*reply, 4) != 0 || U16(*reply, 6) != 12) {
    return -1;
  }
  return U32(*reply, 8);
}

TftpOutcome TftpWrite(const std::string& host, const std::string& name, const std::string& data,
                      std::size_t block_size) {
  TftpOutcome out;
  Socket s;
  if (!s.ok()) return {.error = "no socket"};
  Bytes wrq;
  PutBe16(wrq, kWrq);
  PutText(wrq, name);
  PutText(wrq, "octet");
  if (block_size != 0) {
    PutText(wrq, "blksize");
    PutText(wrq, std::to_string(block_size));
  }
  // Sends `packet` and waits for the answer to it, sending again on silence as a TFTP
  // client does; `accept` tells the answer from a stray duplicate.
  int peer = kTftpPort;
  auto exchange = [&](const Bytes& packet, int to_port, auto accept) -> std::optional<Bytes> {
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (!s.SendTo(host, to_port, packet)) return std::nullopt;
      const auto until = Clock::now() + std::chrono::seconds(4);
      // A non-matching datagram, such as a repeated acknowledgement of the previous block, neither
      // ends the wait nor triggers a resend; only silence until the deadline does. Eight attempts
      // of 4 s give up after about 32 s.
      while (Clock::now() < until) {
        int from = 0;
        auto reply = s.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), &from);
        if (!reply) break;
        if (Be16(*reply, 0) == kError || accept(*reply)) {
          // A TFTP server answers from a port of its own choosing, so the data blocks must go to
          // the port this reply came from and not to the request port.
          peer = from;
          return reply;
        }
      }
    }
    return std::nullopt;
  };
  auto failed = [&](const std::optional<Bytes>& reply, const char* what) {
    if (!reply) return TftpOutcome{.error = std::string("no answer to ") + what};
    if (Be16(*reply, 0) == kError) {
      // Error texts start after the opcode and the 2-byte error code; option texts in an
      // acknowledgement start right after the opcode.
      const auto texts = Texts(*reply, 4);
      return TftpOutcome{.error = texts.empty() ? "" : texts[0], .error_code = Be16(*reply, 2)};
    }
    return TftpOutcome{};
  };

  auto first = exchange(wrq, kTftpPort, [](const Bytes& r) {
    return (Be16(r, 0) == kAck && Be16(r, 2) == 0) || Be16(r, 0) == kOack;
  });
  if (!first || Be16(*first, 0) == kError) return failed(first, "the write request");
  // A plain acknowledgement of block 0 means no option was taken up, so TFTP's default of 512
  // applies whatever was asked for.
  std::size_t size = 512;
  if (Be16(*first, 0) == kOack) {
    const auto texts = Texts(*first, 2);
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      if (texts[i] == "blksize") size = std::stoul(texts[i + 1]);
    }
  }
  out.acknowledged_block_size = size;

  std::uint16_t block = 0;
  // With 1024 bytes and a size of 512, blocks 1 and 2 are full and block 3 is empty. That last one
  // is needed because a full block tells the server that more follows. The block number is 16 bits
  // wide and wraps from 65535 to 0.
  for (std::size_t at = 0;; at += size) {
    ++block;
    const std::size_t n = at < data.size() ? std::min(size, data.size() - at) : 0;
    Bytes packet;
    PutBe16(packet, kData);
    PutBe16(packet, block);
    packet.insert(packet.end(), data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size())),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(at, data.size()) + n));
    auto ack = exchange(packet, peer, [block](const Bytes& r) { return Be16(r, 0) == kAck && Be16(r, 2) == block; });
    if (!ack || Be16(*ack, 0) == kError) {
      auto f = failed(ack, "a data block");
      // The outcome built for a failure starts from the default size, so the negotiated one is put
      // back.
      f.acknowledged_block_size = size;
      return f;
    }
    if (n < size) break;  // a short (or empty) block ends the transfer
  }
  return out;
}

// An empty result covers every other case as well: no socket, a failed send, 30 s of silence, or a
// reply that isn't an error packet.
std::string TftpReadRefusal(const std::string& host, const std::string& name) {
  Socket s;
  Bytes rrq;
  PutBe16(rrq, kRrq);
  PutText(rrq, name);
  PutText(rrq, "octet");
  if (!s.ok() || !s.SendTo(host, kTftpPort, rrq)) return "";
  const auto reply = s.Receive(std::chrono::seconds(30));
  if (!reply || Be16(*reply, 0) != kError) return "";
  const auto texts = Texts(*reply, 4);
  return texts.empty() ? "" : texts[0];
}

}  // namespace e2e::slicer

#include "server/core/bootloader/tftp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/format.h"

namespace varnod::bootloader {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kOpRrq = 1;
constexpr std::uint16_t kOpWrq = 2;
constexpr std::uint16_t kOpData = 3;
constexpr std::uint16_t kOpAck = 4;
constexpr std::uint16_t kOpError = 5;

common::Error SysError(int err) { return common::Error(kTftpError, std::strerror(err)); }

std::uint16_t Get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
// A packet of an opcode and a 16-bit number followed by `extra` bytes, sized once.
std::vector<std::uint8_t> Header(std::uint16_t op, std::uint16_t number, std::size_t extra) {
  std::vector<std::uint8_t> out(4 + extra);
  out[0] = static_cast<std::uint8_t>(op >> 8);
  out[1] = static_cast<std::uint8_t>(op & 0xff);
  out[2] = static_cast<std::uint8_t>(number >> 8);
  out[3] = static_cast<std::uint8_t>(number & 0xff);
  return out;
}

// RRQ/WRQ: opcode, name, 0, mode, 0.
std::vector<std::uint8_t> RequestPacket(std::uint16_t op, std::string_view name, std::string_view mode) {
  std::vector<std::uint8_t> out(2 + name.size() + 1 + mode.size() + 1, 0);
  out[0] = static_cast<std::uint8_t>(op >> 8);
  out[1] = static_cast<std::uint8_t>(op & 0xff);
  if (!name.empty()) std::memcpy(out.data() + 2, name.data(), name.size());
  if (!mode.empty()) std::memcpy(out.data() + 3 + name.size(), mode.data(), mode.size());
  return out;
}

std::vector<std::uint8_t> AckPacket(std::uint16_t block) { return Header(kOpAck, block, 0); }

std::vector<std::uint8_t> DataPacket(std::uint16_t block, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out = Header(kOpData, block, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;

  bool SameIp(const Endpoint& o) const {
    if (addr.ss_family != o.addr.ss_family) return false;
    if (addr.ss_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in&>(o.addr).sin_addr.s_addr;
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(o.addr);
    return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(a.sin6_addr)) == 0;
  }
  std::uint16_t Port() const {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
};

// Splits a completed address into host and port ("[v6]:port" or "host:port").
void SplitCompleted(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return;
  }
  auto colon = address.rfind(':');
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
}

common::Result<Endpoint> Resolve(std::string_view address) {
  std::string completed = NormalizeAddress(address);
  std::string host, port;
  SplitCompleted(completed, host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    common::Error cause(kTftpError, common::Sprintf("lookup %s: %s", completed,
                                                    rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    return common::Fail(common::Errorf(kTftpError, "resolve address: %w", cause));
  }
  Endpoint ep;
  std::memcpy(&ep.addr, found->ai_addr, found->ai_addrlen);
  ep.len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return ep;
}

// One transfer's socket and the bookkeeping both directions share.
class Transfer {
 public:
  Transfer(const TftpConfig& cfg, std::string_view filename, const char* direction)
      : cfg_(cfg), filename_(filename), direction_(direction),
        end_(SteadyClock::now() + cfg.deadline),
        buffer_(static_cast<std::size_t>(std::max(cfg.blockSize, 0)) + 16) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }

  common::Status Open(std::string_view address) {
    server_ = TRY(Resolve(address));
    resend_to_ = server_;
    fd_ = ::socket(server_.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return common::Fail(common::Errorf(kTftpError, "open udp socket: %w", SysError(errno)));
    sockaddr_storage any{};
    any.ss_family = server_.addr.ss_family;
    socklen_t len = any.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), len) != 0) {
      return common::Fail(common::Errorf(kTftpError, "open udp socket: %w", SysError(errno)));
    }
    return common::Ok();
  }

  // Sends `packet` to `to`; with `remember` it becomes the packet a time-out resends.
  common::Status Send(std::vector<std::uint8_t> packet, const Endpoint& to, bool remember = true) {
    ssize_t n = ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to.addr),
                         to.len);
    if (remember) last_ = std::move(packet);
    if (n < 0) return common::Fail(SysError(errno));
    return common::Ok();
  }
  common::Status SendToPeer(std::vector<std::uint8_t> packet, bool remember = true) {
    return Send(std::move(packet), resend_to_, remember);
  }
  common::Status SendToServer(std::vector<std::uint8_t> packet) { return Send(std::move(packet), server_); }

  // The next datagram of the transfer partner, resending the last packet after each
  // quiet wait. Datagrams of anyone else are dropped and do not extend the wait.
  common::Result<std::span<const std::uint8_t>> Next() {
    auto wait_end = SteadyClock::now() + cfg_.readTimeout;
    for (;;) {
      auto now = SteadyClock::now();
      if (now >= end_) {
        return common::Fail(common::Errorf(kTftpTimeout, "%s deadline exceeded for %q", direction_, filename_));
      }
      if (now >= wait_end) {
        if (timeouts_ >= cfg_.retries) {
          return common::Fail(common::Errorf(kTftpTimeout, "%s timeout for %q", direction_, filename_));
        }
        if (auto sent = SendToPeer(last_); !sent) {
          return common::Fail(common::Errorf(kTftpError, "resend packet: %w", sent.error()));
        }
        ++timeouts_;
        wait_end = SteadyClock::now() + cfg_.readTimeout;
        continue;
      }
      auto until = std::min(wait_end, end_);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return common::Fail(common::Errorf(kTftpError, "read packet: %w", SysError(errno)));
      }
      if (ready == 0) continue;
      Endpoint from;
      from.len = sizeof(from.addr);
      ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from.addr), &from.len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return common::Fail(common::Errorf(kTftpError, "read packet: %w", SysError(errno)));
      }
      std::size_t size = std::min(static_cast<std::size_t>(n), buffer_.size());
      if (peer_set_) {
        if (!from.SameIp(resend_to_) || from.Port() != resend_to_.Port()) continue;
      } else if (!from.SameIp(server_)) {
        continue;  // not the bootloader: never let a stranger take over the transfer
      }
      timeouts_ = 0;
      if (size < 2) {
        wait_end = SteadyClock::now() + cfg_.readTimeout;
        continue;
      }
      if (!peer_set_) {
        peer_set_ = true;
        resend_to_ = from;
      }
      return std::span<const std::uint8_t>(buffer_.data(), size);
    }
  }

  const TftpConfig& cfg() const { return cfg_; }
  const std::string& filename() const { return filename_; }

 private:
  const TftpConfig& cfg_;
  std::string filename_;
  const char* direction_;
  SteadyClock::time_point end_;
  std::vector<std::uint8_t> buffer_;
  int fd_ = -1;
  Endpoint server_;
  Endpoint resend_to_;
  bool peer_set_ = false;
  std::vector<std::uint8_t> last_;
  int timeouts_ = 0;
};

common::Status CheckConfig(const TftpConfig& cfg, std::string_view filename) {
  if (filename.empty()) return common::Fail(kTftpError, "tftp filename is empty");
  if (cfg.blockSize <= 0) return common::Fail(kTftpError, "tftp block size must be positive");
  return common::Ok();
}

}  // namespace

std::string NormalizeAddress(std::string_view address) {
  std::string a(address);
  if (a.empty()) return "127.0.0.1:69";
  if (a.front() == '[') {
    auto close = a.find(']');
    if (close != std::string::npos && close + 1 < a.size() && a[close + 1] == ':' &&
        a.find_first_of("[]", close + 1) == std::string::npos) {
      return a;  // "[v6]:port"
    }
    return a + ":69";
  }
  auto colons = std::count(a.begin(), a.end(), ':');
  if (colons == 1) return a;  // "host:port"
  if (colons == 0) return a + ":69";
  return "[" + a + "]:69";
}

common::Error ParseErrorPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 4) return common::Error(kTftpPeerError, "tftp error packet is too short");
  std::uint16_t code = Get16(packet, 2);
  std::string message(packet.begin() + 4, packet.end());
  while (!message.empty() && message.back() == '\0') message.pop_back();
  if (message.empty()) message = "unknown tftp error";
  return common::Errorf(kTftpPeerError, "tftp error %d: %s", code, message);
}

common::Result<std::vector<std::uint8_t>> TftpReadFile(std::string_view address, const TftpConfig& cfg,
                                                       std::string_view filename) {
  RETURN_IF_ERROR(CheckConfig(cfg, filename));
  Transfer t(cfg, filename, "read");
  RETURN_IF_ERROR(t.Open(address));
  if (auto sent = t.SendToServer(RequestPacket(kOpRrq, filename, cfg.mode)); !sent) {
    return common::Fail(common::Errorf(kTftpError, "send rrq: %w", sent.error()));
  }
  const auto block_size = static_cast<std::size_t>(cfg.blockSize);
  std::uint16_t expected = 1;
  std::vector<std::uint8_t> collected;
  for (;;) {
    auto packet = TRY(t.Next());
    std::uint16_t op = Get16(packet, 0);
    if (op == kOpError) return common::Fail(ParseErrorPacket(packet));
    if (op != kOpData || packet.size() < 4) continue;
    std::uint16_t block = Get16(packet, 2);
    auto payload = packet.subspan(4);
    if (block == expected) {
      if (collected.size() + payload.size() > cfg.maxReadSize) {
        return common::Fail(common::Errorf(kTftpError, "file %q is larger than %d bytes", filename,
                                           cfg.maxReadSize));
      }
      collected.insert(collected.end(), payload.begin(), payload.end());
      if (auto sent = t.SendToPeer(AckPacket(block)); !sent) {
        return common::Fail(common::Errorf(kTftpError, "send ack: %w", sent.error()));
      }
      if (payload.size() < block_size) return collected;
      ++expected;
    } else if (block == static_cast<std::uint16_t>(expected - 1)) {
      // Our ACK was lost and the block came again: acknowledge it once more.
      (void)t.SendToPeer(AckPacket(block));
    }
  }
}

common::Status TftpWriteFile(std::string_view address, const TftpConfig& cfg, std::string_view filename,
                             std::span<const std::uint8_t> data) {
  RETURN_IF_ERROR(CheckConfig(cfg, filename));
  Transfer t(cfg, filename, "write");
  RETURN_IF_ERROR(t.Open(address));
  if (auto sent = t.SendToServer(RequestPacket(kOpWrq, filename, cfg.mode)); !sent) {
    return common::Fail(common::Errorf(kTftpError, "send wrq: %w", sent.error()));
  }
  const auto block_size = static_cast<std::size_t>(cfg.blockSize);
  bool final_empty_owed = data.size() % block_size == 0;
  std::uint16_t next_block = 1;
  std::uint16_t awaited = 0;
  std::size_t offset = 0;
  for (;;) {
    auto next = t.Next();
    if (!next) {
      // Only the last block's acknowledgement is missing: say so to the caller, who may
      // ask the peer whether the file arrived.
      if (next_block != 1 && offset == data.size() && !final_empty_owed && next.error().Is(kTftpTimeout)) {
        return common::Fail(next.error().WithDetail(std::make_shared<TftpLastAckMissing>()));
      }
      return std::unexpected(next.error());
    }
    auto packet = *next;
    std::uint16_t op = Get16(packet, 0);
    if (op == kOpError) return common::Fail(ParseErrorPacket(packet));
    if (op != kOpAck || packet.size() < 4 || Get16(packet, 2) != awaited) continue;
    if (offset < data.size()) {
      auto chunk = data.subspan(offset, std::min(block_size, data.size() - offset));
      if (auto sent = t.SendToPeer(DataPacket(next_block, chunk)); !sent) {
        return common::Fail(common::Errorf(kTftpError, "send data block %d: %w", next_block, sent.error()));
      }
      awaited = next_block++;
      offset += chunk.size();
    } else if (final_empty_owed) {
      if (auto sent = t.SendToPeer(DataPacket(next_block, {})); !sent) {
        return common::Fail(common::Errorf(kTftpError, "send final empty data block: %w", sent.error()));
      }
      awaited = next_block++;
      final_empty_owed = false;
    } else {
      return common::Ok();
    }
  }
}

}  // namespace varnod::bootloader

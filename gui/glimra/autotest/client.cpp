/*
 * Speaks the hook's protocol from the client side. The Encode functions build the byte sequences,
 * SendRaw and RecvRaw move them over one blocking socket, and Touch and Pixels combine these into
 * a request followed by its reply. Replies carry no identifier, so each must be read in full
 * before the next request for the two to stay matched.
 */
#include "gui/glimra/autotest/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace varnod::gui::glimra::autotest {
namespace {

inline constexpr common::ErrorKind kClientError{"autotest_client"};

// Appends the n lowest bytes of v, lowest first: 300 with n 4 becomes 44, 1, 0, 0.
void PutLE(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes EncodeTouch(std::uint8_t op, double x, double y) {
  // Braces make a vector holding the one byte op; parentheses would make op zero bytes.
  Bytes b{op};
  for (double v : {x, y}) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutLE(b, bits, 8);
  }
  return b;
}

Bytes EncodeInts(std::uint8_t op, std::initializer_list<std::int32_t> args) {
  Bytes b{op};
  for (std::int32_t v : args) PutLE(b, static_cast<std::uint32_t>(v), 4);
  return b;
}

Bytes EncodeStatusReply(bool ok, const Bytes& payload) {
  Bytes b{static_cast<std::uint8_t>(ok ? 1 : 0)};
  PutLE(b, payload.size(), 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // A failed socket call leaves fd_ negative, so connect is skipped and the destructor closes
  // nothing.
  connected_ = fd_ >= 0 && port > 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::SendRaw(const Bytes& b) {
  std::size_t sent = 0;
  while (sent < b.size()) {
    const ssize_t n = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline covers the whole call, so data trickling in does not extend it. A short result is
// the only sign of a time-out, a close or an error.
Bytes Client::RecvRaw(std::size_t n, std::chrono::milliseconds wait) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buf[65536];
    // Never asks for more than is still missing, so the bytes of a later reply stay in the socket.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// A close shows as readable with recv returning 0. Data still waiting gives false, and one byte of
// it is consumed.
bool Client::ClosedByPeer(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  std::uint8_t b;
  return ::recv(fd_, &b, 1, 0) == 0;
}

bool Client::Touch(std::uint8_t op, double x, double y) {
  // The hook answers once the loop has delivered the touch, or after its own 30 s.
  return SendRaw(EncodeTouch(op, x, y)) && RecvRaw(1, std::chrono::seconds(45)) == Bytes{1};
}

common::Result<Bytes> Client::Pixels(std::uint8_t op, std::initializer_list<std::int32_t> args) {
  if (!SendRaw(EncodeInts(op, args))) return common::Fail(kClientError, "send failed");
  const Bytes head = RecvRaw(5);
  if (head.size() != 5) return common::Fail(kClientError, "no reply");
  // The top byte is widened to unsigned before the shift, since a value of 128 or more would reach
  // the sign bit of int.
  const std::uint32_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<std::uint32_t>(head[4]) << 24;
  Bytes payload = RecvRaw(n);
  if (payload.size() != n) return common::Fail(kClientError, "reply cut short");
  // The payload is read before the status is judged, because on failure it holds the error's text.
  if (head[0] != 1) return common::Fail(kClientError, std::string(payload.begin(), payload.end()));
  return payload;
}

}  // namespace varnod::gui::glimra::autotest

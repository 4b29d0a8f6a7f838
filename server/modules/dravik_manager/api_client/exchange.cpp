/*
 * Carries one JSON request to the service over a fresh TCP socket and hands back the reply in the
 * form the caller asked for. The GenericRequest overloads go through ExchangeText or
 * ExchangeNoReply, and both of these rely on Send to choose the address and limit, dial, check the
 * peer of a secret request and write. Sockets are non-blocking, so Dial, WriteAll and ReadAll turn
 * to WaitFor with an absolute deadline when a call would block. Send sets the deadline that
 * ReadAll then uses, so it has to come first. The state shared between calls is the address
 * override, kept under a mutex.
 */
#include "server/modules/dravik_manager/api_client/exchange.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "common/format.h"
#include "server/core/requests/blocking_calls.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/dravik_manager/models/models.h"

namespace varnod::modules::dravik_manager {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_address_mu;
// Empty means no override; read and written only with g_address_mu held.
std::string g_address_override;

// Reads errno, so it must run before any other call that may change it, close included.
common::Error SysError(const char* what) {
  return common::Error(kDravikManagerError, common::Sprintf("%s: %s", what, std::strerror(errno)));
}

// Owns one descriptor and closes it on destruction, which lets Send and its callers return early
// without leaking it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time it could belong to another
  // open file. Declaring these also removes the implicit moves, which is why Send passes the
  // socket on in a unique_ptr.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The steady clock keeps a change of the system time from stretching or cutting the limit.
Clock::time_point DeadlineIn(std::chrono::nanoseconds limit) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

// Milliseconds left until `deadline`, at least 0.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll takes a negative timeout as "wait forever", so a passed deadline has to become 0, which
  // makes poll look once and return. Part milliseconds are dropped: 2.9 ms left gives 2.
  return left > 0 ? static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())) : 0;
}

// Waits for `events` on fd until the deadline.
common::Status WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, Remaining(deadline));
    // poll also reports errors and hang-ups here, so success means only that the next call on fd
    // will not block; that call finds the failure.
    if (n > 0) return common::Ok();
    if (n == 0) return common::Fail(kDravikManagerError, "i/o timeout");
    // After a signal the loop polls again with the time left worked out anew, so interruptions do
    // not extend the wait.
    if (errno != EINTR) return common::Fail(SysError("poll"));
  }
}

common::Result<int> Dial(const std::string& address, Clock::time_point deadline) {
  // The last colon splits host from port, so "[::1]:7654" gives "[::1]" and "7654"; the brackets
  // are then cut because getaddrinfo wants the bare "::1".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return common::Fail(kDravikManagerError, "missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, so ":7654" reaches this
  // machine.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return common::Fail(kDravikManagerError, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  common::Error last(kDravikManagerError, "no address");
  // Addresses are tried in resolver order until one connects. They share one deadline, and if all
  // fail the caller sees the error of the last one tried.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking from the start, so that connect, send and recv can all be bounded by WaitFor;
    // close-on-exec keeps the descriptor out of programs this process starts.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket");
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS) {
      if (auto st = WaitFor(fd, POLLOUT, deadline); !st) {
        last = st.error();
        ::close(fd);
        continue;
      }
      // Writable means the connect has finished, not that it succeeded. SO_ERROR holds the
      // outcome, which is put into errno so that SysError below can report it.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return fd;
      errno = err;
    }
    last = SysError("connect");
    ::close(fd);
  }
  return common::Fail(last);
}

// Whether the connected peer is this host (127.0.0.0/8, ::1, or an IPv4 loopback
// address mapped into IPv6).
bool PeerIsLoopback(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // Asks the socket for its real peer instead of judging the address text, since a host name could
  // resolve to anything. If the peer cannot be told, the answer is no.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

common::Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process; with it send fails with EPIPE. send may also take only part of
    // the data, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RETURN_IF_ERROR(WaitFor(fd, POLLOUT, deadline));
      continue;
    }
    return common::Fail(SysError("write"));
  }
  return common::Ok();
}

common::Result<std::string> ReadAll(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // The peer's close is the only end mark of a reply. A timeout or error before it drops the
    // text gathered so far.
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd, POLLIN, deadline));
      continue;
    }
    return common::Fail(SysError("read"));
  }
}

// Steps 1 to 6 of an exchange: the connected socket with the request written.
common::Result<std::unique_ptr<Socket>> Send(std::string_view address_in, std::chrono::nanoseconds limit_in,
                                             const common::Json& request, Secrecy secrecy,
                                             Clock::time_point* deadline) {
  const std::string address = EffectiveAddress(address_in);
  const std::chrono::nanoseconds limit = EffectiveLimit(limit_in);
  // Marshalled before dialling, so a request that cannot be encoded opens no connection.
  auto text = common::JsonMarshal(request);
  if (!text) return common::Fail(common::Errorf(kDravikManagerError, "marshal request: %w", text.error()));
  auto fd = Dial(address, DeadlineIn(limit));
  if (!fd) return common::Fail(common::Errorf(kDravikManagerError, "dial %s: %w", address, fd.error()));
  // From here the Socket owns the descriptor, and each failing return below closes it.
  auto sock = std::make_unique<Socket>(*fd);
  // Must stay ahead of WriteAll: once the bytes are sent, a refusal comes too late.
  if (secrecy == Secrecy::kSecret && !PeerIsLoopback(sock->get())) {
    return common::Fail(common::Errorf(kDravikManagerError,
                                       "refusing to send a password to %s: the service is not on a loopback address",
                                       address));
  }
  *deadline = DeadlineIn(limit);
  text->push_back('\n');
  if (auto st = WriteAll(sock->get(), *text, *deadline); !st) {
    return common::Fail(common::Errorf(kDravikManagerError, "write request: %w", st.error()));
  }
  return sock;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // A fixed set of six characters, so the result does not depend on the locale.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string DefaultAddress() {
  std::lock_guard lock(g_address_mu);
  if (!g_address_override.empty()) return g_address_override;
  return common::Sprintf("%s:%d", requests::ServerHost(), kDravikManagerPort);
}

void SetDefaultAddressForTesting(std::string address) {
  std::lock_guard lock(g_address_mu);
  g_address_override = std::move(address);
}

// Blanks matter only to the choice: an address with other text in it is passed on exactly as
// given.
std::string EffectiveAddress(std::string_view address) {
  return TrimSpace(address).empty() ? DefaultAddress() : std::string(address);
}

std::chrono::nanoseconds EffectiveLimit(std::chrono::nanoseconds limit) {
  return limit > std::chrono::nanoseconds::zero() ? limit : std::chrono::nanoseconds(kDefaultTimeout);
}

common::Result<std::string> ExchangeText(std::string_view address, std::chrono::nanoseconds limit,
                                         const common::Json& request, Secrecy secrecy) {
  requests::CheckBlockingCall("system manager exchange");
  Clock::time_point deadline;
  auto sock = TRY(Send(address, limit, request, secrecy, &deadline));
  auto reply = ReadAll(sock->get(), deadline);
  if (!reply) return common::Fail(common::Errorf(kDravikManagerError, "read response: %w", reply.error()));
  return TrimSpace(*reply);
}

common::Status ExchangeNoReply(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                               Secrecy secrecy) {
  requests::CheckBlockingCall("system manager exchange");
  Clock::time_point deadline;
  // The socket is closed on the way out, without waiting for the service to answer.
  RETURN_IF_ERROR(Send(address, limit, request, secrecy, &deadline));
  return common::Ok();
}

// This and the other overloads leave Secrecy at kPlain, so a request with a secret has to call
// ExchangeText or ExchangeNoReply with kSecret itself.
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::string* reply) {
  *reply = TRY(ExchangeText(address, limit, request));
  return common::Ok();
}

common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::vector<std::uint8_t>* reply) {
  const std::string text = TRY(ExchangeText(address, limit, request));
  reply->assign(text.begin(), text.end());
  return common::Ok();
}

common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              common::Json* reply) {
  const std::string text = TRY(ExchangeText(address, limit, request));
  // *reply is assigned only after parsing succeeds, so a malformed answer leaves the caller's
  // value as it was.
  auto parsed = common::JsonParse(text);
  if (!parsed) {
    return common::Fail(common::Errorf(kDravikManagerError, "unmarshal response json: %w, raw=%q", parsed.error(), text));
  }
  *reply = std::move(*parsed);
  return common::Ok();
}

// Chosen by passing a literal nullptr, which matches this overload exactly and the pointer ones
// only by conversion.
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::nullptr_t) {
  return ExchangeNoReply(address, limit, request);
}

}  // namespace varnod::modules::dravik_manager

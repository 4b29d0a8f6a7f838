/*
 * Talks to the system-manager service over a fresh TCP connection for each request. The public
 * calls build a JSON object and pass it to exchange, which dials, writes one line, reads until the
 * peer closes and trims the reply. A single deadline, fixed at the start of exchange, is handed to
 * each step, so time spent connecting is no longer there for reading. Sockets are non-blocking,
 * and WaitFor does the waiting whenever a call would block. Only the header query goes on to parse
 * its reply.
 */
#include "server/modules/update_manager/dravik_manager/dravik_manager_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::dravik_manager {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::mutex g_address_mu;
std::string g_address_override;

// Reads errno, so call it directly after the failed call, before anything that may change errno.
common::Error SysError(const char* what) { return common::Error(kDravikManagerError, common::Sprintf("%s: %s", what, std::strerror(errno))); }

// Sole owner of a descriptor, closed on scope exit; copying is deleted because two owners would
// close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until `deadline`, at least 0.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())) : 0;
}

// Waits for `events` on fd until the deadline.
common::Status WaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew each round, so signals that interrupt poll do not extend the
  // deadline. Success only means that poll reported something, possibly an error condition; the
  // caller's next socket call finds out which.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, Remaining(deadline));
    if (n > 0) return common::Ok();
    if (n == 0) return common::Fail(kDravikManagerError, "i/o timeout");
    if (errno != EINTR) return common::Fail(SysError("poll"));
  }
}

common::Result<int> Dial(const std::string& address, Clock::time_point deadline) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return common::Fail(kDravikManagerError, "missing port in address");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // Brackets let an IPv6 host carry its own colons: "[::1]:7654" splits at the last colon into
  // port "7654" and host "[::1]", which becomes "::1". An empty host, as in ":7654", is looked up
  // as null, which gives the loopback address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return common::Fail(kDravikManagerError, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Reported as it stands only if the list is empty; otherwise the error of the last address tried
  // replaces it.
  common::Error last(kDravikManagerError, "no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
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
      // A socket also turns writable when the connection attempt fails, so the real outcome has to
      // be fetched with SO_ERROR. It is copied to errno below for SysError to describe.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return fd;
      errno = err;
    }
    // The message is built before close, which could overwrite errno.
    last = SysError("connect");
    ::close(fd);
  }
  return common::Fail(last);
}

common::Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show
    // up as an EPIPE error instead of a SIGPIPE that would end the process.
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
    // The peer closing its side is the only mark of a complete reply. A close without any data
    // gives an empty string, not an error.
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd, POLLIN, deadline));
      continue;
    }
    return common::Fail(SysError("read"));
  }
}

// Parses a whole decimal field and leaves `out` untouched on failure. For a 16-bit field, "70000"
// gives "value out of range"; "12x" gives "invalid syntax", because from_chars stops at the x and
// `end` falls short of the text's end.
template <typename T>
common::Status ParseField(std::string_view text, const char* name, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool whole = ec == std::errc() && end == text.data() + text.size() && !text.empty() &&
                     (text.front() != '+');
  if (!whole) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return common::Fail(common::Errorf(kDravikManagerError, "parse %s: parsing %q: %s", name, text, why));
  }
  out = value;
  return common::Ok();
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // An explicit list keeps the result independent of the locale and avoids passing negative char
  // values to isspace.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

common::Result<HeaderData> ParseHeaderData(const std::string& reply) {
  std::vector<std::string_view> fields;
  std::string_view rest = reply;
  // Seven '#' give eight fields. Empty pieces count too, so a trailing '#' makes a ninth and the
  // reply is refused, while an empty reply yields one field and is refused as well.
  for (;;) {
    const auto hash = rest.find('#');
    fields.push_back(rest.substr(0, hash));
    if (hash == std::string_view::npos) break;
    rest.remove_prefix(hash + 1);
  }
  if (fields.size() != 8) return common::Fail(common::Errorf(kDravikManagerError, "invalid header data format: %q", reply));
  HeaderData h;
  RETURN_IF_ERROR(ParseField(fields[0], "signature", h.Signature));
  RETURN_IF_ERROR(ParseField(fields[1], "s_layer_version", h.SLayerVersion));
  RETURN_IF_ERROR(ParseField(fields[2], "flags", h.Flags));
  RETURN_IF_ERROR(ParseField(fields[3], "hw", h.HW));
  RETURN_IF_ERROR(ParseField(fields[4], "sw", h.SW));
  RETURN_IF_ERROR(ParseField(fields[5], "date", h.Date));
  RETURN_IF_ERROR(ParseField(fields[6], "size", h.Size));
  RETURN_IF_ERROR(ParseField(fields[7], "crc16", h.CRC16));
  return h;
}

// Must keep the field order of ParseHeaderData, so that a formatted header parses back to an equal
// one.
std::string FormatHeaderData(const HeaderData& h) {
  return common::Sprintf("%d#%d#%d#%d#%d#%d#%d#%d", h.Signature, h.SLayerVersion, h.Flags, h.HW, h.SW, h.Date, h.Size,
                         h.CRC16);
}

std::string DefaultAddress() {
  std::lock_guard lock(g_address_mu);
  // Looked up at each exchange of a client with a blank Address, so an override also reaches
  // clients made earlier; setting it to an empty string brings the normal address back.
  if (!g_address_override.empty()) return g_address_override;
  return common::Sprintf("%s:%d", requests::ServerHost(), kDravikManagerPort);
}

void SetDefaultAddressForTesting(std::string address) {
  std::lock_guard lock(g_address_mu);
  g_address_override = std::move(address);
}

common::Result<std::string> DravikManagerApiClient::exchange(const common::Json& request,
                                                             std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = 5s;
  const std::string address = Address.empty() ? DefaultAddress() : Address;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  auto fd = Dial(address, deadline);
  if (!fd) return common::Fail(common::Errorf(kDravikManagerError, "dial %s: %w", address, fd.error()));
  // From here on the socket closes on every return path, errors included.
  Socket sock(*fd);
  auto text = common::JsonMarshal(request);
  if (!text) return common::Fail(common::Errorf(kDravikManagerError, "marshal request: %w", text.error()));
  if (auto st = WriteAll(sock.get(), *text + "\n", deadline); !st) {
    return common::Fail(common::Errorf(kDravikManagerError, "write request: %w", st.error()));
  }
  auto reply = ReadAll(sock.get(), deadline);
  if (!reply) return common::Fail(common::Errorf(kDravikManagerError, "read response: %w", reply.error()));
  return TrimSpace(*reply);
}

common::Result<std::string> DravikManagerApiClient::cmd(const std::string& name,
                                                        std::map<std::string, common::Json> members) const {
  // Written after the caller's members, so `name` wins over a "cmd" entry among them.
  members["cmd"] = name;
  common::Json request = common::Json::object();
  for (auto& [k, v] : members) request[k] = std::move(v);
  return exchange(request, Timeout);
}

common::Result<HeaderData> DravikManagerApiClient::GetHeaderData(const std::string& path) const {
  // This request is keyed by "get" instead of "cmd", so it cannot go through cmd().
  const std::string reply = TRY(exchange(common::Json{{"get", "header_data"}, {"path", path}}, Timeout));
  return ParseHeaderData(reply);
}

common::Result<std::string> DravikManagerApiClient::UpdateSoftware(const std::string& path) const {
  return cmd("update software", {{"filepath", path}});
}

common::Result<std::string> DravikManagerApiClient::InstallOverlay(const std::string& path) const {
  // Calls exchange directly because cmd() would apply the client's own Timeout.
  return exchange(common::Json{{"cmd", "install overlay"}, {"filepath", path}}, 60s);
}

DravikManagerApiClient NewServerClient() { return DravikManagerApiClient{"", 5s, 60s}; }

}  // namespace varnod::modules::dravik_manager

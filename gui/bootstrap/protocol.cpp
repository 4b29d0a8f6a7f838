/*
 * Turns bootstrap views and requests into JSON and back, checks views, and sends requests to the
 * system manager. Decoding and checking are separate steps: from_json refuses wrong types by
 * throwing, and Validate then judges the values. BootstrapAPI::Request opens a connection for each
 * call, writes one line, reads one line and turns every failure into an error value. Its socket
 * does not block, and its waits go through WaitFor with a deadline, so a silent peer cannot hold
 * the caller for good.
 */
#include "gui/bootstrap/protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/format.h"

namespace varnod::gui::bootstrap {

namespace {

// A whole-number field (the protocol version, a printer type's id) takes only a whole
// number: 1.5 is no version 1, and a screen that showed a selection for a type the
// system manager never named would hand back the wrong id.
template <typename T>
void Read(const common::Json& j, const char* key, T& out) {
  // A missing or null member leaves `out` as it was, so the caller's default stands.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // bool counts as an integral type in C++, so it has to be excluded by name.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (it->is_number_float()) {
      const double v = it->get<double>();
      // 3.0 equals its truncated value and passes as 3; 1.5 truncates to 1, differs and is
      // refused.
      if (std::trunc(v) != v) {
        throw common::Json::type_error::create(302, std::string(key) + " must be a whole number", &*it);
      }
    }
  }
  it->get_to(out);
}

// Reads errno when called, so it has to follow the failed call before another one changes it.
common::Error Errno(const char* what) { return common::Error(kBootstrapError, common::Sprintf("%s: %s", what, std::strerror(errno))); }

// A connected socket that closes itself.
class Socket {
 public:
  // Takes ownership of the descriptor. A failed socket() may be passed in as well: the caller
  // checks fd() afterwards, and the destructor skips a negative one.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` until the deadline; a time-out is an error.
common::Status WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const char* what) {
  for (;;) {
    // Worked out anew on each round, so interrupted waits do not add up beyond the deadline. The
    // cast drops fractions, so less than a millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Fail(kBootstrapError, common::Sprintf("%s: i/o timeout", what));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // poll also returns here for an error or a hang-up; the caller's next call on the socket then
    // reports it.
    if (n > 0) return common::Ok();
    if (n < 0 && errno != EINTR) return common::Fail(Errno(what));
  }
}

common::Result<sockaddr_in> ParseAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return common::Fail(kBootstrapError, common::Sprintf("dial tcp %s: bad address", address));
  }
  int port = 0;
  try {
    port = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    // Text that is no number, or one too large for an int, ends in the same "bad port" error as a
    // port out of range.
    port = -1;
  }
  // Unlike the listener, a client cannot use port 0, since there is nothing to connect to.
  if (port <= 0 || port > 65535) return common::Fail(kBootstrapError, common::Sprintf("dial tcp %s: bad port", address));
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

}  // namespace

void to_json(common::Json& j, const PrinterType& t) { j = common::Json{{"hardware_type", t.ID}, {"name", t.Name}}; }

void from_json(const common::Json& j, PrinterType& t) {
  Read(j, "hardware_type", t.ID);
  Read(j, "name", t.Name);
}

// Writes every member, empty ones too, so a reader finds the same keys in every view; an unset
// progress becomes null.
void to_json(common::Json& j, const BootstrapView& v) {
  j = common::Json::object();
  j["protocol_version"] = v.ProtocolVersion;
  j["mode"] = v.Mode;
  j["progress"] = v.Progress ? common::Json(*v.Progress) : common::Json(nullptr);
  j["progress_color"] = v.ProgressColor;
  j["message"] = v.Message;
  j["printer_types"] = v.PrinterTypes;
  j["selection_request_id"] = v.SelectionRequestID;
}

void from_json(const common::Json& j, BootstrapView& v) {
  // A view such as "x" is refused here, so the command server answers "invalid_json" and not with
  // one of Validate's messages.
  if (!j.is_object()) throw common::Json::type_error::create(302, "view must be an object", &j);
  Read(j, "protocol_version", v.ProtocolVersion);
  Read(j, "mode", v.Mode);
  // Read separately because progress is optional: absent or null leaves it unset, which differs
  // from a progress of 0.
  if (auto it = j.find("progress"); it != j.end() && !it->is_null()) v.Progress = it->get<double>();
  Read(j, "progress_color", v.ProgressColor);
  Read(j, "message", v.Message);
  Read(j, "printer_types", v.PrinterTypes);
  Read(j, "selection_request_id", v.SelectionRequestID);
}

// The first failing check decides the message, and the version comes first, so a view of another
// version is not judged by this version's rules.
common::Status Validate(const BootstrapView& v) {
  if (v.ProtocolVersion != kProtocolVersion) {
    return common::Fail(kBootstrapError, common::Sprintf("unsupported bootstrap protocol version %d", v.ProtocolVersion));
  }
  if (v.Message.empty()) return common::Fail(kBootstrapError, "bootstrap message is required");
  // Both ends are allowed: 0 and 100 pass, 100.5 does not. A progress is checked in every mode,
  // not only in "progress".
  if (v.Progress && (*v.Progress < 0 || *v.Progress > 100)) return common::Fail(kBootstrapError, "progress outside 0..100");
  if (v.Mode != "waiting" && v.Mode != "progress" && v.Mode != "printer_type_selection" && v.Mode != "ready" &&
      v.Mode != "error") {
    return common::Fail(kBootstrapError, common::Sprintf("unknown bootstrap mode %q", v.Mode));
  }
  // The choice needs something to choose from and an id to send back with the answer.
  if (v.Mode == "printer_type_selection" && (v.SelectionRequestID.empty() || v.PrinterTypes.empty())) {
    return common::Fail(kBootstrapError, "selection data is required");
  }
  return common::Ok();
}

void to_json(common::Json& j, const BootstrapRequest& r) {
  j = common::Json::object();
  if (!r.Get.empty()) j["get"] = r.Get;
  if (!r.Cmd.empty()) j["cmd"] = r.Cmd;
  if (r.View) j["view"] = *r.View;
  if (r.ProtocolVersion != 0) j["protocol_version"] = r.ProtocolVersion;
  if (!r.SelectionRequestID.empty()) j["selection_request_id"] = r.SelectionRequestID;
  // Tested for being set and not for being non-zero, since 0 can be a chosen type.
  if (r.HardwareType) j["hardware_type"] = *r.HardwareType;
}

// The line feed at the end is what tells the receiver that the request is complete. JSON escapes
// line feeds inside strings, so a message with several lines still travels as one.
std::string EncodeBootstrapRequest(const BootstrapRequest& r) {
  auto text = common::JsonMarshal(common::Json(r));
  // Only a progress of NaN or infinity cannot be written; such a view is refused by
  // every reader anyway, so it travels as null.
  if (!text) {
    // The caller's request is const and keeps its progress; only the copy loses it.
    BootstrapRequest copy = r;
    if (copy.View) copy.View->Progress.reset();
    text = common::JsonMarshal(common::Json(copy));
  }
  return text.value_or("{}") + "\n";
}

// Returns a response only when the peer said ok, so a caller needs to check just the Result. A
// refusal arrives as an error that carries the peer's own text.
common::Result<BootstrapCommandResponse> BootstrapAPI::Request(const BootstrapRequest& r) const {
  const std::string address = Address.empty() ? kSystemManagerAddress : Address;
  // A zero or negative timeout means the default of two seconds, not an unlimited wait.
  const auto limit = Timeout.count() > 0 ? Timeout : std::chrono::nanoseconds(std::chrono::seconds(2));
  const sockaddr_in sa = TRY(ParseAddress(address));

  // Non-blocking, so connect returns at once and the waiting is left to WaitFor.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return common::Fail(Errno("socket"));
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return common::Fail(Errno(common::Sprintf("dial tcp %s", address).c_str()));
    RETURN_IF_ERROR(WaitFor(sock.fd(), POLLOUT, deadline, "dial tcp"));
    // A writable socket only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return common::Fail(kBootstrapError, common::Sprintf("dial tcp %s: %s", address, std::strerror(err)));
    }
  }
  // The limit starts again for the exchange itself.
  deadline = std::chrono::steady_clock::now() + limit;
  // With the limit restarted, a call can take about twice the limit: up to four seconds with the
  // default of two.
  const std::string line = EncodeBootstrapRequest(r);
  for (std::size_t sent = 0; sent < line.size();) {
    RETURN_IF_ERROR(WaitFor(sock.fd(), POLLOUT, deadline, "write"));
    const ssize_t n = ::send(sock.fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    // EAGAIN and EINTR leave `sent` unchanged, and the loop waits again under the same deadline.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return common::Fail(Errno("write"));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  for (;;) {
    // One deadline covers the whole reply, so a peer that sends a byte now and then cannot stretch
    // it.
    RETURN_IF_ERROR(WaitFor(sock.fd(), POLLIN, deadline, "read"));
    char c = 0;
    // Read byte by byte, so the loop stops right at the line feed and whatever follows stays in
    // the socket.
    const ssize_t n = ::recv(sock.fd(), &c, 1, 0);
    // A close before the line feed is an error even if part of a reply has arrived.
    if (n == 0) return common::Fail(kBootstrapError, "read: EOF");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return common::Fail(Errno("read"));
    }
    if (c == '\n') break;
    reply.push_back(c);
  }
  BootstrapCommandResponse out;
  auto parsed = common::JsonParse(reply);
  // Valid JSON that is no object, such as 5, has no parse error to report, so a cause is made up
  // for it.
  if (!parsed || !parsed->is_object()) {
    const common::Error cause = parsed ? common::Error(kBootstrapError, "the reply is no JSON object") : parsed.error();
    return common::Fail(common::Errorf(kBootstrapError, "decode bootstrap command response: %w", cause));
  }
  // Read throws on a wrong type, such as "ok":"yes"; caught here, it becomes the same kind of
  // decode error as broken JSON.
  try {
    Read(*parsed, "ok", out.OK);
    Read(*parsed, "error", out.Error);
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kBootstrapError, "decode bootstrap command response: %w",
                                       common::Error(kBootstrapError, e.what())));
  }
  if (!out.OK) return common::Fail(kBootstrapError, common::Sprintf("bootstrap command rejected: %s", out.Error));
  return out;
}

}  // namespace varnod::gui::bootstrap

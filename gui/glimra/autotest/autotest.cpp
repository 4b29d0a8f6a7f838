/*
 * Serves the remote UI hook on a thread of its own. Run opens a loopback listener and starts
 * acceptLoop, which takes one connection at a time and hands it to serve; serve reads requests
 * through a buffered Reader, acts on the interface through Glim and writes the replies. Read
 * failures travel as text, so serve can send them back in a failure reply. Stop shares stopping_
 * with that thread and, under clientMu_, the current client's descriptor; it shuts the sockets
 * down before joining, because accept and the wait for the next opcode have no time-out.
 */
#include "gui/glimra/autotest/autotest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/format.h"

namespace varnod::gui::glimra::autotest {
namespace {

const char kRectError[] = "Rectangle corners must define a positive area within the frame.";

// Reads through a 4096-byte buffer with the client's read time-out.
class Reader {
 public:
  Reader(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  // "EOF" when nothing could be read, "unexpected EOF" when the value was cut short, or the
  // system's error text (a time-out among them). `patient` waits without a time-out.
  std::optional<std::string> Read(void* out, std::size_t n, bool patient = false) {
    auto* p = static_cast<std::uint8_t*>(out);
    std::size_t got = 0;
    while (got < n) {
      if (pos_ == len_) {
        if (auto err = Fill(patient)) return got == 0 ? *err : (*err == "EOF" ? "unexpected EOF" : *err);
      }
      // Copies the smaller of what is wanted and what is buffered, so bytes of a following request
      // stay in buf_ for the next call. With 8 bytes wanted and 3 buffered, 3 are copied and Fill
      // runs before the other 5.
      const std::size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(p + got, buf_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return std::nullopt;
  }

 private:
  // Must run only when the buffer is used up, since recv writes over buf_ from its start. pos_ and
  // len_ change only after data arrived, so a failed call leaves the buffer empty. The time-out
  // covers one poll: each refill, and each retry after a signal, waits the full time again.
  std::optional<std::string> Fill(bool patient) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&pfd, 1, patient ? -1 : static_cast<int>(timeout_.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::string("read timeout");
    if (ready < 0) return std::string(std::strerror(errno));
    const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
    if (n == 0) return std::string("EOF");
    if (n < 0) return std::string(std::strerror(errno));
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return std::nullopt;
  }

  int fd_;
  std::chrono::milliseconds timeout_;
  std::uint8_t buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Builds the value with shifts, so the result does not depend on the host's byte order: bytes 44,
// 1, 0, 0 give 300. Integers pass through the unsigned type of the same width, so four bytes of
// 255 become -1; a double takes the bit pattern as it is. On a failed read the value is left
// untouched.
template <typename T>
std::optional<std::string> ReadLE(Reader& r, T& value) {
  std::uint8_t raw[sizeof(T)];
  if (auto err = r.Read(raw, sizeof raw)) return err;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(raw[i]) << (8 * i);
  if constexpr (std::is_same_v<T, double>) {
    std::memcpy(&value, &bits, sizeof value);
  } else {
    value = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
  }
  return std::nullopt;
}

std::vector<std::uint8_t> StatusReply(bool ok, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // One status byte and four length bytes precede the payload, so a single RGB pixel makes a reply
  // of 8 bytes.
  out.reserve(5 + payload.size());
  out.push_back(ok ? 1 : 0);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> Failure(const std::string& text) {
  return StatusReply(false, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a closed
// connection return an error instead of raising SIGPIPE, which by default ends the process.
bool WriteAll(int fd, const std::vector<std::uint8_t>& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string PeerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return common::Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return common::Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
}

}  // namespace

// No name is resolved: apart from "localhost", anything that does not parse as a numeric address
// is refused. For IPv4 the address is put in host order so that its top byte can be compared with
// 127.
bool IsLoopbackAddress(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

AutoTestServer::AutoTestServer(Glimra& glim, Options options) : Glim(glim), options_(std::move(options)) {}

AutoTestServer::~AutoTestServer() { Stop(); }

void AutoTestServer::print(const std::string& line) {
  if (options_.out) {
    options_.out(line);
    return;
  }
  std::cout << line << std::flush;
}

void AutoTestServer::Run() {
  // Does nothing once listening has succeeded. Stop leaves the flag set, so one object listens at
  // most once, while a failed attempt may be repeated.
  if (wasStarted_.load()) return;
  const std::string& address = options_.listen_address;
  if (!IsLoopbackAddress(address)) {
    print(common::Sprintf("Error starting autotest: refusing to listen on %q: the test hook injects touches and "
                          "reads the screen, so it listens on loopback addresses only\n",
                          address));
    return;
  }
  // Only "localhost" and numeric addresses get this far, and of these only IPv6 ones contain a
  // colon.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    print(common::Sprintf("Error starting autotest: %s\n", std::strerror(errno)));
    return;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(options_.port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(options_.port));
    ::inet_pton(AF_INET, address == "localhost" ? "127.0.0.1" : address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
    print(common::Sprintf("Error starting autotest: %s\n", std::strerror(errno)));
    ::close(fd);
    return;
  }
  // Reads the port back from the socket, because with port 0 the system has chosen it.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // Set before the thread starts, as acceptLoop uses it at once.
  listenFd_ = fd;
  wasStarted_.store(true);
  task_ = common::StartThread("autotest", [this] { acceptLoop(); });
}

// The thread is joinable only after a successful Run, so a call without one, or a second call,
// does nothing. The signal fires before the shutdown so that acceptLoop can tell the accept error
// this causes from a real one.
void AutoTestServer::Stop() {
  if (!task_.joinable()) return;
  stopping_.Fire();
  ::shutdown(listenFd_, SHUT_RDWR);
  {
    std::lock_guard lock(clientMu_);
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
  }
  // The listener is closed only after the join; closed earlier, its number could be reused while
  // acceptLoop still passes it to accept4.
  task_.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

void AutoTestServer::acceptLoop() {
  while (!stopping_.Fired()) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.Fired()) return;
      if (errno == EINTR) continue;
      print(common::Sprintf("Error accepting connection: %s\n", std::strerror(errno)));
      continue;
    }
    {
      std::lock_guard lock(clientMu_);
      clientFd_ = fd;
    }
    const std::string text = PeerText(peer);
    print(common::Sprintf("Client connected: %s\n", text));
    serve(fd, text);
    {
      // Cleared before the close, so that Stop cannot shut down a descriptor number that has since
      // been given to something else.
      std::lock_guard lock(clientMu_);
      clientFd_ = -1;
    }
    ::close(fd);
  }
}

void AutoTestServer::serve(int fd, const std::string& peer) {
  Reader in(fd, options_.read_timeout);
  for (;;) {
    std::uint8_t op = 0;
    // The connection lives until the client closes it (or the hook stops): the next
    // request may come at any time.
    if (in.Read(&op, 1, true)) {
      print(common::Sprintf("Client %s disconnected\n", peer));
      return;
    }
    if (op > GetRect) return;
    std::vector<std::uint8_t> reply;
    // Relies on the touch opcodes being the lowest values; the opcode itself is also passed on as
    // the event type.
    if (op <= ReqTouchEnd) {
      double x = 0, y = 0;
      if (ReadLE(in, x)) x = 0;
      if (ReadLE(in, y)) y = 0;
      const std::uint64_t ticket = Glim.QueueInputEvent(op, x, y, 0, 0, false);
      const bool delivered =
          Glim.WaitInputDelivered(ticket, std::chrono::steady_clock::now() + options_.touch_deadline, &stopping_);
      reply = {static_cast<std::uint8_t>(delivered ? 1 : 0)};
    } else {
      const int count = op == SamplePixel ? 3 : op == SampleRect ? 5 : 4;
      std::int32_t v[5] = {0, 0, 0, 0, 0};
      std::optional<std::string> err;
      // The first failed read ends the loop, and its text becomes the reply.
      for (int i = 0; i < count && !err; ++i) err = ReadLE(in, v[i]);
      if (err) {
        reply = Failure(*err);
      } else {
        SDL_Rect rect{};
        int frames = 1;
        bool average = true;
        bool ok = true;
        if (op == SamplePixel) {
          rect = SDL_Rect{v[0], v[1], 1, 1};
          frames = v[2];
        } else if (v[0] < 0 || v[1] < 0 || v[0] >= v[2] || v[1] >= v[3]) {
          ok = false;
        } else {
          // The second corner is exclusive: corners 10, 10 and 12, 11 give a rectangle 2 wide and
          // 1 high. Only order and sign are checked here; the frame's right and bottom edges are
          // left to CaptureRect.
          rect = SDL_Rect{v[0], v[1], v[2] - v[0], v[3] - v[1]};
          frames = op == SampleRect ? v[4] : 1;
          average = op == SampleRect;
        }
        if (!ok) {
          reply = Failure(kRectError);
        } else {
          CaptureContext ctx;
          ctx.deadline = std::chrono::steady_clock::now() + options_.capture_deadline;
          ctx.cancel = &stopping_;
          auto pixels = Glim.CaptureRect(ctx, rect, frames, average);
          reply = pixels ? StatusReply(true, *pixels) : Failure(pixels.error().Message());
        }
      }
    }
    if (!WriteAll(fd, reply)) {
      print(common::Sprintf("Client %s disconnected\n", peer));
      return;
    }
  }
}

}  // namespace varnod::gui::glimra::autotest

// A bare client of the API socket for benchmarks that drive a real zelto: it writes
// frames that were encoded beforehand, so that the client's own JSON work stays out of
// what is measured, and reads each reply up to its 0x03.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace zelto::webhooks::testing {

class ApiClient {
 public:
  // Connects once the socket accepts, within about 20 s; connected() tells.
  explicit ApiClient(const std::string& path) {
    for (int i = 0; i < 1000 && fd_ < 0; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        fd_ = fd;
        break;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ApiClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Sends one request (a JSON object without its 0x03) and returns the reply's text;
  // empty when the connection failed.
  std::string Call(std::string_view request) {
    std::string frame(request);
    frame.push_back('\x03');
    for (std::size_t off = 0; off < frame.size();) {
      const ssize_t n = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      off += static_cast<std::size_t>(n);
    }
    for (;;) {
      const std::size_t end = pending_.find('\x03');
      if (end != std::string::npos) {
        std::string reply = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        // Output pushed to subscribers has no id; a reply has one.
        if (reply.find("\"id\"") != std::string::npos) return reply;
        continue;
      }
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Reads and drops whatever comes until the other end closes the connection, for up to
  // `limit`; true when it closed. A restart answers before its cycle ends, and until
  // that cycle has closed this connection its socket may still accept a new client and
  // answer "ready" for the cycle that is about to end.
  bool WaitForClose(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }

  // Calls `info` until the state is `state`, for up to about 20 s; false at once when the
  // connection is lost, which no later call can mend.
  bool WaitForState(std::string_view state) {
    const std::string want = "\"state\":\"" + std::string(state) + "\"";
    for (int i = 0; i < 1000; ++i) {
      const std::string reply = Call(R"({"id":0,"method":"info"})");
      if (reply.empty()) return false;
      if (reply.find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace zelto::webhooks::testing

// The motion host's end of the API socket for tests: a Unix socket in a temporary
// directory that a test drives step by step (accept, read the client's frames, write
// scripted bytes, go away and come back). For the connection's tests and for anything
// built on a connection.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnod::zeltoconn::testing {

using namespace std::chrono_literals;

class ScriptedPeer {
 public:
  ScriptedPeer() {
    char tmpl[] = "/tmp/zconn-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/zelto.sock";
    Listen();
  }
  ~ScriptedPeer() {
    Drop();
    if (filler_fd_ >= 0) ::close(filler_fd_);
    StopListening();
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }

  void Listen() {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listen_fd_, 4), 0);
  }
  // The motion host went away: its socket file is gone and nothing accepts.
  void StopListening() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }

  // The motion host stops taking connections (stuck, or accepting nothing): its socket
  // keeps no connection waiting beyond one, and that one is taken by a client that is
  // never accepted, so a dial waits for room. False when the backlog could not be filled.
  bool FillBacklog() {
    if (::listen(listen_fd_, 0) != 0) return false;
    filler_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    return filler_fd_ >= 0 && ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // Takes the filler off the backlog (accepted and closed) and waits for connections as
  // before: a dial waiting for room gets in.
  void FreeBacklog() {
    if (int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); c >= 0) ::close(c);
    if (filler_fd_ >= 0) ::close(filler_fd_);
    filler_fd_ = -1;
    ::listen(listen_fd_, 4);
  }

  // Accepts the client's connection; false when none comes within `timeout`. The default
  // only bounds a wait for a connection that should come, so it is long enough for a
  // client under the board's emulator on a loaded machine; checks that none comes pass
  // their own short time.
  bool Accept(std::chrono::milliseconds timeout = 30s) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ >= 0;
  }
  void Drop() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
    pending_.clear();
  }

  // The next frame the client wrote, without its 0x03; nullopt after 5 s.
  std::optional<std::string> ReadFrame() {
    for (;;) {
      if (auto end = pending_.find('\x03'); end != std::string::npos) {
        std::string frame = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return frame;
      }
      pollfd p{conn_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(conn_fd_, buf, sizeof(buf));
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the client wrote nothing within `wait`.
  bool Quiet(std::chrono::milliseconds wait) {
    pollfd p{conn_fd_, POLLIN, 0};
    return pending_.empty() && ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }
  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(conn_fd_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void WriteFrame(std::string_view json) {
    Write(json);
    Write("\x03");
  }

 private:
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int filler_fd_ = -1;
  std::string pending_;
};

}  // namespace varnod::zeltoconn::testing

/*
 * Exchanges text with a terminal through a non-blocking descriptor, using poll to wait for room or
 * input. Bytes read gather in one buffer shared by all the read calls, which cut finished answers
 * off its front, so text that arrives early is kept for a later call.
 */
#include "tests/e2e/support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

namespace e2e {

Terminal::~Terminal() { Close(); }

bool Terminal::Open(const std::string& path) {
  Close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct termios tio{};
  ::tcgetattr(fd_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd_, TCSANOW, &tio);
  return true;
}

void Terminal::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Terminal::Send(const std::string& text) {
  std::size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < text.size() && std::chrono::steady_clock::now() < deadline) {
    // A write may take only part of the text; `done` marks where the next one continues.
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    struct pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return done == text.size();
}

std::optional<std::string> Terminal::TryReadUntil(const std::string& want, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole buffer is searched, so `want` is found even when split across two reads, or without
  // reading when it is already there.
  while (got_.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    struct pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::size_t at = got_.find(want);
  std::string out = got_.substr(0, at + want.size());
  got_.erase(0, at + want.size());
  return out;
}

std::optional<std::string> Terminal::RunGcode(const std::string& lines, std::chrono::milliseconds timeout) {
  // A new number each time keeps a late answer to an earlier marker from ending this call.
  const std::string marker = "MARK" + std::to_string(++marks_);
  if (!Send(lines + "\n" + marker + "\n")) return std::nullopt;
  return TryReadUntil("Unknown command:\"" + marker + "\"\n", timeout);
}

std::string Terminal::ReadUntil(const std::string& want, std::chrono::milliseconds timeout) {
  if (auto out = TryReadUntil(want, timeout)) return *out;
  // Hands over the partial text and empties the buffer, so it is not returned twice.
  return std::exchange(got_, {});
}

}  // namespace e2e

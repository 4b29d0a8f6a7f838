// The host's pseudo-terminal as a test sees it: opened raw and non-blocking, written
// to, and read until an expected text has arrived.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace e2e {

class Terminal {
 public:
  Terminal() = default;
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Opens the terminal (or the link to it) at `path` in raw mode.
  bool Open(const std::string& path);
  bool IsOpen() const { return fd_ >= 0; }
  void Close();
  // Writes all of `text`; false when the terminal took less.
  bool Send(const std::string& text);
  // Everything read up to and including the first `want`; when `want` has not come
  // within `timeout`, everything read so far. What follows `want` stays for the next
  // read.
  std::string ReadUntil(const std::string& want, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same, but nothing when `want` has not come in time; what was read stays.
  std::optional<std::string> TryReadUntil(const std::string& want,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends G-code lines and an unknown marker command after them, and returns everything
  // the host answered up to the marker's error, which comes after the answers to every
  // line before it; nothing when it has not come within `timeout`.
  std::optional<std::string> RunGcode(const std::string& lines,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  int fd_ = -1;
  std::string got_;
  int marks_ = 0;
};

}  // namespace e2e

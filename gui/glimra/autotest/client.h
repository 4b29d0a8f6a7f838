// A client of the remote UI test hook, for the tests that drive the interface from
// outside: touches, pixel samples and rectangle read-back, and the raw wire for tests of
// the protocol itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"

namespace varnod::gui::glimra::autotest {

using Bytes = std::vector<std::uint8_t>;

// Requests as they go on the wire (little-endian).
Bytes EncodeTouch(std::uint8_t op, double x, double y);
Bytes EncodeInts(std::uint8_t op, std::initializer_list<std::int32_t> args);
// A status reply as the hook writes it.
Bytes EncodeStatusReply(bool ok, const Bytes& payload);

class Client {
 public:
  // Connects to the hook on 127.0.0.1; Connected() tells whether it worked.
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Connected() const { return connected_; }

  // A touch (opcode 0, 1 or 2); true when the hook answered 1.
  bool Touch(std::uint8_t op, double x, double y);
  // A pixel request (opcode 3, 4 or 5): the pixels, or the hook's error text as an error.
  common::Result<Bytes> Pixels(std::uint8_t op, std::initializer_list<std::int32_t> args);

  bool SendRaw(const Bytes& b);
  // Up to n bytes: fewer when the peer closes or nothing more comes within the wait.
  Bytes RecvRaw(std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // True when the peer closes the connection within the wait.
  bool ClosedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace varnod::gui::glimra::autotest

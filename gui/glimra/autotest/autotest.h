// The remote UI test hook: a test rig drives the interface over TCP, injecting touches
// into the input queue and reading back what the screen shows. One client is served at a
// time; every number on the wire is little-endian; each request gets one reply.
//
//   0, 1, 2  touch start, move, end    x, y float64      -> 1 byte: 1 once delivered
//   3        sample pixel              x, y, frames int32 -> status reply, R G B
//   4        sample rectangle          x1 y1 x2 y2 frames -> status reply, R G B
//   5        get rectangle             x1 y1 x2 y2        -> status reply, raw RGB rows
//   6 and up the connection is closed without a reply
//
// A status reply is 1 byte (1 success, 0 failure), a uint32 length and the pixels or the
// error's text.
//
// A touch is answered once the frame loop's input step has delivered it, so a rig that
// reads the screen next sees the touch's effect, and a client can never be more than one
// touch ahead of the loop: a burst answered at once piled up minutes of input before the
// screen. A touch the loop has not taken by `touch_deadline` (or that the full input queue
// refuses) is never delivered and is answered 0.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/sync.h"
#include "gui/glimra/glimra.h"

namespace varnod::gui::glimra::autotest {

inline constexpr int kPort = 28600;

enum Opcode : std::uint8_t {
  ReqTouchStart = 0,
  ReqTouchMove = 1,
  ReqTouchEnd = 2,
  SamplePixel = 3,
  SampleRect = 4,
  GetRect = 5,
};

struct Options {
  // The hook injects touches and reads the screen, so it listens on loopback only; any
  // other address is refused.
  std::string listen_address = "127.0.0.1";
  int port = kPort;  // 0 picks a free port (tests)
  // How long the rest of a request may take once its opcode came (a read that runs out
  // is a failed read of that argument). Between requests a client may stay silent as
  // long as it likes: a test rig that waits minutes for the printer between two looks
  // at the screen keeps its connection.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  std::chrono::seconds capture_deadline = std::chrono::seconds(300);
  // How long a touch may wait for the frame loop to deliver it.
  std::chrono::milliseconds touch_deadline = std::chrono::seconds(30);
  // Where the hook's lines go; standard output by default.
  std::function<void(const std::string&)> out;
};

class AutoTestServer {
 public:
  explicit AutoTestServer(Glimra& glim, Options options = {});
  ~AutoTestServer();
  AutoTestServer(const AutoTestServer&) = delete;
  AutoTestServer& operator=(const AutoTestServer&) = delete;

  // Starts listening and serving on a task of its own; returns at once. A failure to
  // listen is written as "Error starting autotest: ..." and leaves the hook stopped.
  void Run();
  bool IsRunning() const { return wasStarted_.load(); }
  // The port it listens on (after Run).
  int Port() const { return port_; }
  // Closes the listener and the client and waits for the task; the GUI itself keeps the
  // hook for the life of the process.
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd, const std::string& peer);
  void print(const std::string& line);

  Glimra& Glim;
  Options options_;
  std::atomic<bool> wasStarted_{false};
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex clientMu_;
  int clientFd_ = -1;
  common::Signal stopping_;
  std::thread task_;
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

}  // namespace varnod::gui::glimra::autotest

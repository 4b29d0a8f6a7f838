// A serial line with faults between the host and a simulated board on a
// pseudo-terminal: the relay opens the board's terminal, offers the host a terminal of
// its own and copies the bytes both ways on a thread, each way after a fixed delay (a
// slow line), and can lose, double or flip single bytes that the board sends. The
// faults follow a seeded generator, so a run meets them at the same bytes of the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace e2e {

struct LineRelayOptions {
  std::string board_path;                   // the board's pseudo-terminal
  std::chrono::microseconds delay{0};      // added to every byte, each way
  // The chance of each byte from the board to be lost, to come twice, or to come with
  // one bit flipped.
  double drop = 0;
  double repeat = 0;
  double flip = 0;
  unsigned seed = 1;
};

class LineRelay {
 public:
  explicit LineRelay(LineRelayOptions options);
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  // True once both ends are open; otherwise Error() says why.
  bool Started() const { return thread_.joinable(); }
  const std::string& Error() const { return error_; }
  // The terminal the host opens.
  const std::string& HostPath() const { return host_path_; }
  // Bytes from the board lost, doubled and flipped so far.
  int Dropped() const { return dropped_.load(); }
  int Repeated() const { return repeated_.load(); }
  int Flipped() const { return flipped_.load(); }

 private:
  void Run();

  LineRelayOptions options_;
  std::string error_;
  std::string host_path_;
  int host_master_ = -1;
  int host_slave_ = -1;  // held, so the host's end does not hang up between its links
  int board_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, repeated_{0}, flipped_{0};
  std::thread thread_;
};

}  // namespace e2e

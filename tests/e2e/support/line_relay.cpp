/*
 * Relays bytes between a board's terminal and a newly made pseudo-terminal for the host, delaying
 * both directions and damaging only what the board sends. The constructor opens and prepares the
 * descriptors, and starts the relay thread only when every step succeeded; otherwise it leaves the
 * reason in error_. From then on Run alone moves the data, reading each end into a queue of timed
 * chunks that Flush writes out at the other. The destructor ends that thread before it closes the
 * descriptors.
 */
#include "tests/e2e/support/line_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <utility>

#include "common/sync.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool MakeRaw(int fd) {
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return false;
  ::cfmakeraw(&t);
  return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

// Bytes on their way, each chunk due at its time.
struct Pending {
  // Chunks are in due order because each direction adds the same delay to a steady clock, so
  // checking the front is enough.
  std::deque<std::pair<Clock::time_point, std::string>> chunks;

  // Writes what is due; false when the descriptor failed.
  bool Flush(int fd, Clock::time_point now) {
    while (!chunks.empty() && chunks.front().first <= now) {
      std::string& bytes = chunks.front().second;
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      // A full or interrupted descriptor is no failure: the chunk stays at the front and is tried
      // again on the next pass.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      bytes.erase(0, static_cast<std::size_t>(n));
      // After a short write the rest stays first in the queue, so byte order holds.
      if (!bytes.empty()) return true;
      chunks.pop_front();
    }
    return true;
  }
};

}  // namespace

LineRelay::LineRelay(LineRelayOptions options) : options_(std::move(options)) {
  board_fd_ = ::open(options_.board_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  host_master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (board_fd_ < 0 || host_master_ < 0 || ::grantpt(host_master_) != 0 || ::unlockpt(host_master_) != 0) {
    error_ = std::string("line relay: ") + std::strerror(errno);
    return;
  }
  host_path_ = ::ptsname(host_master_);
  // Holding this end open keeps the master from reporting a hang-up while the host has its end
  // closed.
  host_slave_ = ::open(host_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw from the start: the host opens its end as a plain file and sets nothing.
  if (host_slave_ < 0 || !MakeRaw(host_master_) || !MakeRaw(host_slave_) || !MakeRaw(board_fd_)) {
    error_ = std::string("line relay: ") + std::strerror(errno);
    return;
  }
  thread_ = common::StartThread("line relay", [this] { Run(); });
}

LineRelay::~LineRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int fd : {host_master_, host_slave_, board_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void LineRelay::Run() {
  std::mt19937 random(options_.seed);
  std::uniform_real_distribution<double> chance(0., 1.);
  Pending to_board, to_host;
  while (!stop_) {
    auto now = Clock::now();
    if (!to_board.Flush(board_fd_, now) || !to_host.Flush(host_master_, now)) return;
    // Wake for the next chunk due, or at least every 20 ms to see the stop.
    auto wait = std::chrono::milliseconds(20);
    for (const Pending* p : {&to_board, &to_host}) {
      if (!p->chunks.empty()) {
        // Rounded up, since a chunk due in 0.4 ms would otherwise give a zero timeout and spin
        // until it is due.
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(p->chunks.front().first - now));
      }
    }
    struct pollfd fds[2] = {{host_master_, POLLIN, 0}, {board_fd_, POLLIN, 0}};
    // An overdue chunk makes the wait negative, which poll would take as no time limit.
    if (::poll(fds, 2, static_cast<int>(std::max<long long>(wait.count(), 0))) <= 0) continue;
    now = Clock::now();
    char buf[4096];
    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = ::read(host_master_, buf, sizeof buf);
      if (n > 0) to_board.chunks.emplace_back(now + options_.delay, std::string(buf, static_cast<std::size_t>(n)));
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = ::read(board_fd_, buf, sizeof buf);
      std::string out;
      // A failed read gives -1, so the loop is skipped and nothing is queued.
      for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (chance(random) < options_.drop) {
          ++dropped_;
          continue;
        }
        if (chance(random) < options_.flip) {
          // Inverts one bit: 0x41 with bit 3 chosen becomes 0x49.
          c = static_cast<char>(c ^ (1 << (random() % 8)));
          ++flipped_;
        }
        out += c;
        if (chance(random) < options_.repeat) {
          // The copy follows the flip, so a damaged byte is repeated as damaged.
          out += c;
          ++repeated_;
        }
      }
      if (!out.empty()) to_host.chunks.emplace_back(now + options_.delay, std::move(out));
    }
    // A hang-up of the board's end (the board gone) leaves nothing to relay.
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && (fds[1].revents & POLLIN) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace e2e

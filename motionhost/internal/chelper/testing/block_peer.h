#pragma once

// The microcontroller's end of a socket pair for tests of the host's link engine: frames
// blocks the way a board does and reads the host's blocks as they arrive.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/msgblock.h"

namespace zelto::chelper::testing {

using Bytes = std::vector<std::uint8_t>;

// A whole block: length, sequence, payload, CRC, sync byte.
inline Bytes Frame(std::uint64_t seq, const Bytes& payload) {
  // Sized once and filled in place: growing a two-byte vector by `insert` trips GCC 12's
  // array-bounds analysis at -O2.
  Bytes b(payload.size() + 2);
  b[0] = static_cast<std::uint8_t>(payload.size() + 5);
  b[1] = static_cast<std::uint8_t>(0x10 | (seq & 0x0f));
  std::copy(payload.begin(), payload.end(), b.begin() + 2);
  const std::uint16_t crc = msgblock_crc16_ccitt(b.data(), static_cast<std::uint8_t>(b.size()));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  b.push_back(static_cast<std::uint8_t>(crc & 0xff));
  b.push_back(0x7e);
  return b;
}

class BlockPeer {
 public:
  explicit BlockPeer(int fd) : fd_(fd) {}
  ~BlockPeer() { Close(); }
  BlockPeer(const BlockPeer&) = delete;
  BlockPeer& operator=(const BlockPeer&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Write(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Reads for up to `timeout_ms`, handing every whole block to `on_block` as it arrives;
  // returns early once `enough` says so (checked before each wait).
  void Pump(int timeout_ms, const std::function<void(const Bytes&)>& on_block, const std::function<bool()>& enough) {
    const double end = get_monotonic() + timeout_ms / 1000.;
    for (;;) {
      TakeBlocks(on_block);
      if (enough && enough()) break;
      const double left = end - get_monotonic();
      if (left <= 0) break;
      struct pollfd pfd = {fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      std::uint8_t tmp[4096];
      const ssize_t n = read(fd_, tmp, sizeof(tmp));
      if (n <= 0) break;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

  // The blocks received within `timeout_ms` (the window closes early once `want` blocks
  // have arrived, when want > 0).
  std::vector<Bytes> Read(int timeout_ms, std::size_t want = 0) {
    std::vector<Bytes> out;
    Pump(timeout_ms, [&](const Bytes& b) { out.push_back(b); }, [&] { return want && out.size() >= want; });
    return out;
  }

 private:
  void TakeBlocks(const std::function<void(const Bytes&)>& on_block) {
    for (;;) {
      const int r = msgblock_check(&need_sync_, buf_.data(), static_cast<int>(buf_.size()));
      if (r == 0) return;
      const std::size_t n = static_cast<std::size_t>(r > 0 ? r : -r);
      if (r > 0) on_block(Bytes(buf_.begin(), buf_.begin() + static_cast<long>(n)));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(n));
    }
  }

  int fd_;
  Bytes buf_;
  std::uint8_t need_sync_ = 0;
};

}  // namespace zelto::chelper::testing

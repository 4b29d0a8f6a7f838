// The message-block frame check on any byte stream from a board, fed the way the serial
// queue's reader feeds it: bytes appended to a 4096-byte input buffer in reads of
// varying size, every complete block taken off the front, garbage dropped up to the
// next sync byte. Every block taken is also decoded as a list of integers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "motionhost/internal/chelper/msgblock.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::chelper;
  if (size == 0) return 0;
  // The first byte is the size of each read (1..256 bytes), the rest the stream.
  const std::size_t chunk = static_cast<std::size_t>(data[0]) + 1;
  data++;
  size--;
  constexpr int kInputBufSize = 4096;
  std::uint8_t buf[kInputBufSize];
  int pos = 0;
  std::uint8_t need_sync = 0;
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t room = static_cast<std::size_t>(kInputBufSize - pos);
    const std::size_t n = std::min({chunk, size - offset, room});
    std::memcpy(buf + pos, data + offset, n);
    pos += static_cast<int>(n);
    offset += n;
    for (;;) {
      const int ret = msgblock_check(&need_sync, buf, pos);
      if (ret == 0) break;
      int drop = ret;
      if (ret < 0) {
        drop = -ret;
      } else {
        Check(ret >= kMessageMin && ret <= kMessageMax && buf[ret - 1] == kMessageSync);
        std::uint32_t values[kMessageMax];
        for (int count = 0; count <= ret; count += 7) (void)msgblock_decode(values, count, buf, ret);
        queue_message* qm = message_fill(buf, ret);
        Check(qm != nullptr && qm->len == ret);
        message_free(qm);
      }
      Check(drop <= pos);
      pos -= drop;
      if (pos) std::memmove(buf, buf + drop, static_cast<std::size_t>(pos));
    }
    // A full buffer without a block cannot happen: a block is at most 64 bytes and the
    // check drops garbage as soon as it sees it.
    Check(pos < kInputBufSize);
  }
  return 0;
}

/*
 * Wraps the system clock, descriptor flags, thread naming and the block checksum for the low-level
 * layer, and escapes bytes and splits times. No state is kept between calls; a failed clock or
 * descriptor call is reported and becomes a plain return value.
 */
#include "motionhost/internal/chelper/hostrt.h"

#include <fcntl.h>
#include <time.h>

#include <cstring>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/msgblock.h"

namespace zelto::chelper {

double get_monotonic() {
  struct timespec ts;
  const int ret = clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  if (ret != 0) {
    report_errno("clock_gettime", ret);
    return 0.;
  }
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * .000000001;
}

int fd_set_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    report_errno("fcntl getfl", flags);
    return -1;
  }
  // The flags read above are written back with the new bit, since F_SETFL replaces the whole set.
  const int ret = fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (ret < 0) {
    report_errno("fcntl setfl", flags);
    return -1;
  }
  return 0;
}

char* dump_string(char* outbuf, int outbuf_size, const uint8_t* inbuf, int inbuf_size) {
  char* o = outbuf;
  char* end = outbuf + outbuf_size;
  // Five bytes are one four-character escape plus the terminator.
  for (int i = 0; i < inbuf_size && end - o >= 5; i++) {
    const uint8_t c = inbuf[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      *o++ = static_cast<char>(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    *o++ = '\\';
    *o++ = 'x';
    *o++ = kHex[c >> 4];
    *o++ = kHex[c & 0x0f];
  }
  if (outbuf_size > 0) {
    *o = '\0';
  }
  return outbuf;
}

split_time fill_time(double time) {
  // For times from zero up the cast drops the fraction, which keeps nsec within [0, 1000000000).
  const auto sec = static_cast<int64_t>(time);
  return {sec, static_cast<int64_t>((time - static_cast<double>(sec)) * 1000000000.)};
}

int SetThreadName(std::string_view name) {
  char buf[16] = {};
  std::memcpy(buf, name.data(), name.size() < 15 ? name.size() : 15);
  return set_thread_name(buf);
}

std::array<uint8_t, 2> CRC16CCITT(std::span<const uint8_t> buf) {
  // The length is passed as one byte; without the cap, 256 would wrap to 0. Bytes past the first
  // 255 do not count.
  const uint16_t crc =
      msgblock_crc16_ccitt(buf.data(), static_cast<uint8_t>(buf.size() > 255 ? 255 : buf.size()));
  return {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc & 0xff)};
}

}  // namespace zelto::chelper

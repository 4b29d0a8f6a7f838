// Run-time services shared by the low-level layer (serial queue, message blocks,
// trigger dispatch, step generation) and their host-side wrappers: the raw monotonic
// clock that is also the reactor's clock, 32-to-64-bit clock extension, non-blocking
// descriptors and a byte escaper for reports.
//
// Error reports, thread names and the logging callback live in errorlog.h; the clock
// estimate and its conversions in clockest.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelto::chelper {

// Seconds of CLOCK_MONOTONIC_RAW; 0 (after a report) when the clock cannot be read.
double get_monotonic();

// The 64-bit clock nearest to last_clock whose low 32 bits are clock32.
inline uint64_t clock_from_clock32(uint64_t last_clock, uint32_t clock32) {
  const int32_t diff = static_cast<int32_t>(clock32 - static_cast<uint32_t>(last_clock));
  return last_clock + static_cast<uint64_t>(static_cast<int64_t>(diff));
}

// Adds O_NONBLOCK to fd. Returns 0, or -1 after a report.
int fd_set_non_blocking(int fd);

// Escaped copy of inbuf: backslash and bytes outside 0x20..0x7E become \xNN. Stops
// while fewer than 5 bytes of outbuf remain, so the text is always terminated.
char* dump_string(char* outbuf, int outbuf_size, const uint8_t* inbuf, int inbuf_size);

struct split_time {
  int64_t sec;
  int64_t nsec;
};
split_time fill_time(double time);

// Host-side wrappers.
inline double GetMonotonic() { return get_monotonic(); }
int SetThreadName(std::string_view name);
// The block CRC over buf, high byte first.
std::array<uint8_t, 2> CRC16CCITT(std::span<const uint8_t> buf);

}  // namespace zelto::chelper

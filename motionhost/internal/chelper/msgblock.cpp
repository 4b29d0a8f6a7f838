/*
 * Finds message blocks at the front of a byte stream, unpacks their integers and copies raw bytes
 * into queue records. A reader calls msgblock_check repeatedly, removing the number of bytes its
 * result gives and passing the same need_sync flag each time. msgblock_decode checks neither CRC
 * nor sync byte, so it relies on a block that msgblock_check has accepted.
 */
#include "motionhost/internal/chelper/msgblock.h"

#include <cstring>

namespace zelto::chelper {

uint16_t msgblock_crc16_ccitt(const uint8_t* buf, uint8_t len) {
  uint16_t crc = 0xffff;
  for (unsigned i = 0; i < len; i++) {
    uint8_t d = buf[i] ^ static_cast<uint8_t>(crc & 0xff);
    d = static_cast<uint8_t>(d ^ (d << 4));
    crc = static_cast<uint16_t>(((static_cast<uint16_t>(d) << 8) | (crc >> 8)) ^ (d >> 4) ^
                                (static_cast<uint16_t>(d) << 3));
  }
  return crc;
}

int msgblock_check(uint8_t* need_sync, const uint8_t* buf, int buf_len) {
  if (buf_len < kMessageMin) {
    return 0;
  }
  if (!*need_sync) {
    const int n = buf[kMessagePosLen];
    // The length is tested before waiting, so a noise byte such as 200 causes a resync instead of
    // a wait for 200 bytes.
    if (n >= kMessageMin && n <= kMessageMax &&
        (buf[kMessagePosSeq] & ~kMessageSeqMask) == kMessageDest) {
      if (buf_len < n) {
        return 0;  // wait for the rest of the frame
      }
      if (buf[n - kMessageTrailerSync] == kMessageSync) {
        // The CRC covers header and payload: for an 8-byte block, bytes 0 to 4, compared with
        // bytes 5 and 6.
        const uint16_t crc = msgblock_crc16_ccitt(buf, static_cast<uint8_t>(n - kMessageTrailerSize));
        const uint16_t got = static_cast<uint16_t>((buf[n - kMessageTrailerCrc] << 8) |
                                                   buf[n - kMessageTrailerCrc + 1]);
        if (crc == got) {
          return n;
        }
      }
    }
  }
  // Drop everything up to and including the next sync byte.
  const void* sync = std::memchr(buf, kMessageSync, static_cast<size_t>(buf_len));
  if (sync != nullptr) {
    *need_sync = 0;
    return -static_cast<int>(static_cast<const uint8_t*>(sync) - buf + 1);
  }
  *need_sync = 1;
  return -buf_len;
}

int msgblock_decode(uint32_t* data, int data_len, const uint8_t* msg, int msg_len) {
  if (msg_len < kMessageMin) {
    return -1;
  }
  const uint8_t* p = &msg[kMessageHeaderSize];
  const uint8_t* end = &msg[msg_len - kMessageTrailerSize];
  for (int i = 0; i < data_len; i++) {
    if (p >= end) {
      return -1;
    }
    if (!decode_int(&p, end, &data[i])) {
      return -1;  // the value ran into the trailer
    }
  }
  // Leftover payload is an error too: 01 00 28 read as two values leaves 28 and gives -1.
  return p == end ? 0 : -1;
}

queue_message* message_fill(const uint8_t* data, int len) {
  queue_message* qm = message_alloc();
  if (qm == nullptr) {
    return nullptr;
  }
  if (len > kMessageMax) {
    len = kMessageMax;
  }
  if (len > 0) {
    std::memcpy(qm->msg, data, static_cast<size_t>(len));
    qm->len = len;
  }
  return qm;
}

}  // namespace zelto::chelper

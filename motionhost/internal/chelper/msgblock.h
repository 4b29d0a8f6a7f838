// The message block frame that carries every exchange with a microcontroller:
// length, sequence byte, messages, CRC-16 (high byte first) and the sync byte 0x7E.
//
// The message record itself, the variable-length integer codec and the list helpers
// are shared with the step compressor (stepmsg.h); this file adds the frame checks and
// the record in which the serial queue hands a block to the host.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/stepmsg.h"

namespace zelto::chelper {

inline constexpr int kMessageMin = 5;          // header 2 + trailer 3
inline constexpr int kMessageHeaderSize = 2;
inline constexpr int kMessageTrailerSize = 3;
inline constexpr int kMessagePosLen = 0;
inline constexpr int kMessagePosSeq = 1;
inline constexpr int kMessageTrailerCrc = 3;   // offset of the CRC from the end
inline constexpr int kMessageTrailerSync = 1;  // offset of the sync byte from the end
inline constexpr uint8_t kMessageSeqMask = 0x0f;
inline constexpr uint8_t kMessageDest = 0x10;
inline constexpr uint8_t kMessageSync = 0x7e;

// One block handed from the serial queue to the host: a received message, an
// acknowledgement notice (len 0) or a history entry.
struct pull_queue_message {
  uint8_t msg[kMessageMax];
  int32_t len;
  double sent_time;
  double receive_time;
  uint64_t notify_id;
};

// CRC-16/MCRF4XX (CCITT polynomial, reflected, initial 0xFFFF, no final XOR).
uint16_t msgblock_crc16_ccitt(const uint8_t* buf, uint8_t len);

// Examines the bytes received so far. Returns n > 0 when a valid block of n bytes
// starts at buf[0], 0 when more bytes are needed, and -k when the first k bytes are to
// be dropped (garbage up to and including the next sync byte). need_sync is the
// caller's resynchronisation flag, read and written.
int msgblock_check(uint8_t* need_sync, const uint8_t* buf, int buf_len);

// Decodes exactly data_len integers from the payload of a whole block. Returns 0, or
// -1 when the payload holds fewer or more values, or a value runs into the trailer.
int msgblock_decode(uint32_t* data, int data_len, const uint8_t* msg, int msg_len);

// A new record holding a copy of len bytes (at most kMessageMax; longer input is cut).
queue_message* message_fill(const uint8_t* data, int len);

}  // namespace zelto::chelper

// The queue message record that step commands travel in, the protocol's
// variable-length integer encoding, and the narrow interface through which the step
// synchroniser hands batches of messages to a microcontroller's serial queue.
#pragma once

#include <cstdint>

#include "motionhost/internal/chelper/list.h"

namespace zelto::chelper {

inline constexpr int kMessageMax = 64;      // bytes of one message record
inline constexpr int kMessagePayloadMax = 59;  // bytes of messages one block can carry

// One message held by the serial queue engine, allocated zero-filled with its bytes
// inline. Every record is this one size, so released ones are kept for reuse
// (message_alloc, message_free). Which clock pair is valid depends on the list that
// holds the record: a queued command uses min_clock/req_clock, a sent or received block
// sent_time and receive_time.
struct queue_message {
  int32_t len;
  uint8_t msg[kMessageMax];
  union {
    struct {
      uint64_t min_clock;
      uint64_t req_clock;
    };
    struct {
      double sent_time;
      double receive_time;
    };
  };
  uint64_t notify_id;
  list_node node;
};

inline queue_message* message_from_node(list_node* n) { return ZC_LIST_ENTRY(n, queue_message, node); }

// Writes one value in the variable-length encoding (1 to 5 bytes) at p and returns the
// position after it. The range tests use the signed view of v.
inline uint8_t* encode_int(uint8_t* p, uint32_t v) {
  const int32_t sv = static_cast<int32_t>(v);
  if (sv < -(1 << 26) || sv >= (3 << 26)) *p++ = static_cast<uint8_t>((v >> 28) | 0x80);
  if (sv < -(1 << 19) || sv >= (3 << 19)) *p++ = static_cast<uint8_t>(((v >> 21) & 0x7f) | 0x80);
  if (sv < -(1 << 12) || sv >= (3 << 12)) *p++ = static_cast<uint8_t>(((v >> 14) & 0x7f) | 0x80);
  if (sv < -(1 << 5) || sv >= (3 << 5)) *p++ = static_cast<uint8_t>(((v >> 7) & 0x7f) | 0x80);
  *p++ = static_cast<uint8_t>(v & 0x7f);
  return p;
}

// Reads one value in 32-bit arithmetic from *pp, not beyond end. Returns false when
// the value runs past end (then *pp is at end).
bool decode_int(const uint8_t** pp, const uint8_t* end, uint32_t* out);

// A new zero-filled message holding the values encoded back to back. An encoding longer
// than the payload limit logs "Encode error" and leaves len 0; the caller owns the
// record either way. Returns null only when no memory is available.
queue_message* message_alloc_and_encode(const uint32_t* data, int count);
// A zero-filled message, reused from those released where one is kept. Any thread may
// release a message that another allocated; null is accepted and ignored.
queue_message* message_alloc();
void message_free(queue_message* qm);

// Released messages move between a thread and the shared pool this many at a time;
// each thread keeps at most two such magazines.
inline constexpr int kMessagePoolMagazine = 64;
// The most messages the shared pool keeps; beyond, released messages are freed.
inline constexpr int kMessagePoolSharedMax = 64 * kMessagePoolMagazine;

struct message_pool_counts {
  int shared;  // kept in the shared pool
  int thread;  // kept by the calling thread
};
message_pool_counts message_pool_count();
// Frees every message kept by the calling thread and by the shared pool.
void message_pool_trim();

// Unlinks and releases every message of the list, front first.
void message_queue_free(list_head* root);

// A command queue of a serial queue; defined by the serial queue.
struct command_queue;

// Where the step synchroniser delivers its batches: the serial queue of one
// microcontroller. Called only from the main thread, once per flush and stepper sync.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual command_queue* alloc_commandqueue() = 0;
  // Releases an empty command queue; null is accepted and ignored.
  virtual void free_commandqueue(command_queue* cq) = 0;
  // Takes ownership of every message of msgs and queues them in list order, honouring
  // each message's min_clock and req_clock. msgs is left empty.
  virtual void send_batch(command_queue* cq, list_head* msgs) = 0;
};

}  // namespace zelto::chelper

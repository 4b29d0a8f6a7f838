// The serial queue engine: one per open microcontroller link. A background thread
// owns the link's descriptor; it packs queued commands into message blocks in
// requested-clock order, keeps at most a window of blocks unacknowledged, retransmits
// on time-out or negative acknowledgement, checks incoming blocks, matches
// acknowledgements, notifies waiting senders and hands received messages to the host
// (serialqueue_pull) and to fast readers. The last 100 blocks each way are kept for
// debug dumps.
//
// Producers on any thread touch only the upcoming side under the transmit lock, so
// they never wait for a block write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/chelper/clockest.h"
#include "motionhost/internal/chelper/list.h"
#include "motionhost/internal/chelper/msgblock.h"

namespace zelto::chelper {

// Transport letters.
inline constexpr int SQT_UART = 'u';  // serial line or pipe
inline constexpr int SQT_CAN = 'c';
inline constexpr int SQT_UDP = 'n';
inline constexpr int SQT_DEBUGFILE = 'f';

// A message queued with this requested clock goes out at background priority.
inline constexpr uint64_t BACKGROUND_PRIORITY_CLOCK = 0x7fffffff00000000ULL;

struct serialqueue;
struct command_queue;
struct fastreader;

using fastreader_cb = void (*)(fastreader* fr, double eventtime, const uint8_t* data, int len);

struct fastreader {
  list_node node;
  fastreader_cb func;
  int prefix_len;
  uint8_t prefix[kMessageMax];
};

serialqueue* serialqueue_alloc(int serial_fd, int serial_fd_type, int client_id, const char* name);
void serialqueue_exit(serialqueue* sq);
void serialqueue_free(serialqueue* sq);
command_queue* serialqueue_alloc_commandqueue();
void serialqueue_free_commandqueue(command_queue* cq);
void serialqueue_add_fastreader(serialqueue* sq, fastreader* fr);
void serialqueue_rm_fastreader(serialqueue* sq, fastreader* fr);
// Takes every message of msgs (the list is left empty). A message longer than one
// block's payload cannot ever be sent; it is released with a report instead of
// stalling the queue behind it.
void serialqueue_send_batch(serialqueue* sq, command_queue* cq, list_head* msgs);
void serialqueue_send_one(serialqueue* sq, command_queue* cq, queue_message* qm);
// Returns 0, or -1 (after a report) when len exceeds the payload limit.
int serialqueue_send(serialqueue* sq, command_queue* cq, const uint8_t* msg, int len, uint64_t min_clock,
                     uint64_t req_clock, uint64_t notify_id);
void serialqueue_pull(serialqueue* sq, pull_queue_message* pqm);
void serialqueue_set_wire_frequency(serialqueue* sq, double frequency);
void serialqueue_set_receive_window(serialqueue* sq, int receive_window);
void serialqueue_set_clock_est(serialqueue* sq, double est_freq, double conv_time, uint64_t conv_clock);
void serialqueue_get_clock_est(serialqueue* sq, clock_estimate* ce);
void serialqueue_get_stats(serialqueue* sq, char* buf, int len);
int serialqueue_extract_old(serialqueue* sq, int sentq, pull_queue_message* q, int max);

// Wire units that a write of `bytes` occupies: bits for CAN (frame overhead
// included), bytes otherwise.
int serialqueue_calculate_bittime(int serial_fd_type, int bytes);

// One round-trip sample folded into the smoothed estimate. Returns the new RTO.
struct rtt_state {
  double srtt;
  double rttvar;
  double rto;
};
void serialqueue_rtt_sample(rtt_state* st, double delta);

// ---- Host-side handles -------------------------------------------------------------

struct PullQueueMessage {
  uint8_t Msg[kMessageMax] = {};
  int Len = 0;
  double SentTime = 0.;
  double ReceiveTime = 0.;
  uint64_t NotifyID = 0;
};

struct ClockEstimate {
  uint64_t ConvClock = 0;
  double ConvTime = 0.;
  double EstFreq = 0.;
};

class CommandQueue {
 public:
  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;
  void Free();
  command_queue* raw() const { return cq_; }

 private:
  command_queue* cq_;
};

class SerialQueue {
 public:
  // Null engine when the engine could not be created (reported already).
  static SerialQueue Alloc(int fd, uint8_t fd_type, int client_id, std::string_view name);

  SerialQueue() = default;
  SerialQueue(SerialQueue&& o) noexcept : sq_(o.sq_) { o.sq_ = nullptr; }
  SerialQueue& operator=(SerialQueue&& o) noexcept;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  ~SerialQueue() { Free(); }

  bool ok() const { return sq_ != nullptr; }
  serialqueue* raw() const { return sq_; }

  void Exit();
  void Free();
  // False when the message is longer than a block can carry (nothing queued).
  bool Send(CommandQueue& cq, std::span<const uint8_t> msg, uint64_t min_clock, uint64_t req_clock,
            uint64_t notify_id);
  // Takes every message of `msgs` (records of `message_alloc`) onto `cq` in their order,
  // under one lock; an empty message is dropped, an over-long one dropped and reported.
  void SendBatch(CommandQueue& cq, list_head* msgs);
  PullQueueMessage Pull();
  void SetWireFrequency(double freq);
  void SetReceiveWindow(int window);
  void SetClockEst(double est_freq, double conv_time, uint64_t conv_clock);
  ClockEstimate GetClockEst();
  std::string GetStats();
  std::vector<PullQueueMessage> ExtractOld(bool sentq, int max);

 private:
  explicit SerialQueue(serialqueue* sq) : sq_(sq) {}
  serialqueue* sq_ = nullptr;
};

}  // namespace zelto::chelper

/*
 * Carries messages over a serial, CAN or UDP link as numbered blocks, with acknowledgement,
 * retransmission and send times tied to an estimate of the board's clock. Senders append to a
 * command queue's upcoming list and wake the background thread through a pipe. command_event moves
 * due messages to the ready list, packs them by req_clock and keeps a copy of the block in
 * sent_queue until handle_message sees it acknowledged. Received blocks and acknowledgement
 * notices go to the receiver queue, where serialqueue_pull waits. Where locks nest, sq->lock is
 * taken first; once the thread runs, the reactor's timers are changed on it alone.
 */
#include "motionhost/internal/chelper/serialqueue.h"

#include <linux/can.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/pollreactor.h"

namespace zelto::chelper {

// One stage of a command_queue. node is linked into the serialqueue's list exactly while msg_queue
// holds messages, because the scans take the first message without testing for an empty list.
struct message_sub_queue {
  list_head msg_queue;
  list_node node;
};

// Messages leave in the order they were queued. upcoming is guarded by transmit_requests.lock, so
// a producer need not wait while a block is built and written; ready is guarded by sq->lock. With
// two nodes, one queue can stand in both lists at once.
struct command_queue {
  message_sub_queue ready;
  message_sub_queue upcoming;
};

namespace {

constexpr int kSQPF_SERIAL = 0;
constexpr int kSQPF_PIPE = 1;
constexpr int kSQPF_NUM = 2;
constexpr int kSQPT_RETRANSMIT = 0;
constexpr int kSQPT_COMMAND = 1;
constexpr int kSQPT_NUM = 2;

// Both windows must stay well below the number of sequences that kMessageSeqMask can tell apart.
// handle_message reads a slightly old sequence as a large step forward, and rejects it because it
// lands beyond send_seq.
constexpr int kMaxPendingBlocks = 12;
constexpr int kMaxPendingBlocksUdp = 14;
constexpr double kMinRto = 0.025;
constexpr double kMaxRto = 5.000;
constexpr double kMinUdpRto = 0.080;
constexpr double kMinRttVar = 0.001;
constexpr double kMinReqclockDelta = 0.250;
// Being 5 ms more than kMinReqclockDelta, it holds background messages back until the line has
// been quiet for about that long.
constexpr double kBackgroundPriorityOffset = 0.255;
constexpr uint64_t kMinReleaseLead = 0x60000000ULL;
constexpr int kMaxBlockFill = kMessageMax - kMessageTrailerSize;  // 61: header + payload
constexpr int kWriteBufSize = 896;
constexpr int kHistory = 100;
constexpr double kCanWriteFailLimit = 10.;
constexpr uint64_t kMaxClock = 0x7fffffffffffffffULL;
constexpr int kInputBufSize = 4096;

}  // namespace

// input_buf, input_pos and need_sync are used by the background thread alone and need no lock.
// receiver and transmit_requests have their own locks; the sequences, counters and other lists are
// guarded by sq->lock.
struct serialqueue {
  pollreactor* pr = nullptr;
  int serial_fd = -1;
  int serial_fd_type = 0;
  int client_id = 0;
  uint8_t input_buf[kInputBufSize] = {};
  uint8_t need_sync = 0;
  int input_pos = 0;
  struct {
    std::mutex lock;
    std::condition_variable cond;
    int waiting = 0;
    list_head queue;
    list_head old_receive;
  } receiver;
  struct {
    int pipe_fds[2] = {-1, -1};
    std::mutex lock;
    list_head upcoming_queues;
    int upcoming_bytes = 0;
    // A producer writes to the pipe only if its message can be released before this clock. Zero
    // means that the thread is awake or already kicked.
    uint64_t need_kick_clock = 0;
    // The lowest min_clock among the heads of the upcoming lists, or kMaxClock when there are
    // none.
    uint64_t min_release_clock = 0;
  } transmit_requests;
  char name[16] = {};
  std::thread tid;
  bool thread_joined = false;
  std::mutex lock;
  int receive_window = 0;
  // Seconds per unit of serialqueue_calculate_bittime: per bit on CAN, per byte elsewhere. While
  // it is zero, wire times come out as zero.
  double bittime_adjust = 0.;
  // Estimated time at which the line will have sent what was written so far.
  double idle_time = 0.;
  clock_estimate ce = {};
  double last_receive_sent_time = 0.;
  // Full 64-bit sequences, of which the wire carries the low bits. On a link that answers,
  // send_seq numbers the next new block and receive_seq the oldest unacknowledged one, so they are
  // equal when nothing is outstanding. rtt_sample_seq is zero while no block is being timed.
  uint64_t send_seq = 0, receive_seq = 0, ignore_nak_seq = 0, last_ack_seq = 0, retransmit_seq = 0,
           rtt_sample_seq = 0;
  list_head sent_queue;
  double srtt = 0., rttvar = 0., rto = 0.;
  list_head ready_queues;
  int ready_bytes = 0, need_ack_bytes = 0, last_ack_bytes = 0;
  list_head notify_queue;
  // The newest block the board acknowledged, repeated to ask again for an
  // acknowledgement that went missing (see ack_owed).
  uint8_t last_acked[kMessageMax] = {};
  int last_acked_len = 0;
  double last_write_fail_time = 0.;
  std::mutex fast_reader_dispatch_lock;
  list_head fast_readers;
  list_head old_sent;
  uint32_t bytes_write = 0, bytes_read = 0, bytes_retransmit = 0, bytes_invalid = 0;
};

namespace {

// Steps back from the node to its message_sub_queue and from there to the command_queue. The node
// must come from ready_queues; an upcoming node would give a wrong address.
command_queue* cq_from_ready_node(list_node* n) {
  return reinterpret_cast<command_queue*>(reinterpret_cast<char*>(n) - offsetof(command_queue, ready) -
                                          offsetof(message_sub_queue, node));
}
command_queue* cq_from_upcoming_node(list_node* n) {
  return reinterpret_cast<command_queue*>(reinterpret_cast<char*>(n) - offsetof(command_queue, upcoming) -
                                          offsetof(message_sub_queue, node));
}
queue_message* first_message(list_head* h) { return message_from_node(h->root.next); }

// Appends qm to a history list and releases the oldest entry, so the list keeps its
// length.
void debug_queue_add(list_head* root, queue_message* qm) {
  list_add_tail(&qm->node, root);
  list_node* oldest = root->root.next;
  list_del(oldest);
  message_free(message_from_node(oldest));
}

void kick_bg_thread(serialqueue* sq) {
  const int ret = static_cast<int>(write(sq->transmit_requests.pipe_fds[1], ".", 1));
  if (ret < 0) {
    report_errno("pipe write", ret);
  }
}

double wire_time(serialqueue* sq, int bytes) {
  return sq->bittime_adjust * serialqueue_calculate_bittime(sq->serial_fd_type, bytes);
}

// ---- Receiving ---------------------------------------------------------------------

void update_receive_seq(serialqueue* sq, double eventtime, uint64_t rseq) {
  // Blocks leave sent_queue from the front, so counting up from the old receive_seq tells which
  // block the head is. With receive_seq 5 and rseq 8, blocks 5, 6 and 7 are removed, and the loop
  // ends at 7, whose time and bytes are kept.
  uint64_t sent_seq = sq->receive_seq;
  for (;;) {
    if (list_empty(&sq->sent_queue)) {
      // An acknowledgement of something never sent: the first contact of a link.
      sq->send_seq = rseq;
      sq->last_receive_sent_time = 0.;
      break;
    }
    queue_message* sent = first_message(&sq->sent_queue);
    list_del(&sent->node);
    sq->need_ack_bytes -= sent->len;
    debug_queue_add(&sq->old_sent, sent);
    sent_seq++;
    if (rseq == sent_seq) {
      // For a sent block, receive_time holds the estimated moment its last byte leaves the wire,
      // so the round trip does not include its own transmission.
      sq->last_receive_sent_time = sent->receive_time;
      sq->last_ack_bytes = sent->len;
      std::memcpy(sq->last_acked, sent->msg, static_cast<size_t>(sent->len));
      sq->last_acked_len = sent->len;
      break;
    }
  }
  sq->receive_seq = rseq;
  // The acknowledgement may have opened the window for a block held back by check_send_command, so
  // the command timer runs on the next pass.
  pollreactor_update_timer(sq->pr, kSQPT_COMMAND, PR_NOW);

  // A sample is taken once the timed block is acknowledged. retransmit_event clears
  // rtt_sample_seq, because an answer after a resend cannot be matched to one of the copies.
  if (sq->rtt_sample_seq && sq->rtt_sample_seq < rseq && sq->last_receive_sent_time) {
    rtt_state st{sq->srtt, sq->rttvar, sq->rto};
    serialqueue_rtt_sample(&st, eventtime - sq->last_receive_sent_time);
    sq->srtt = st.srtt;
    sq->rttvar = st.rttvar;
    sq->rto = st.rto;
    sq->rtt_sample_seq = 0;
  }
  if (list_empty(&sq->sent_queue)) {
    pollreactor_update_timer(sq->pr, kSQPT_RETRANSMIT, PR_NEVER);
  } else {
    queue_message* sent = first_message(&sq->sent_queue);
    pollreactor_update_timer(sq->pr, kSQPT_RETRANSMIT, eventtime + sq->rto + wire_time(sq, sent->len));
  }
}

// Whether a sender waits for the acknowledgement of a block that the board has
// acknowledged only through a message block. A message block covers a sender's block
// only from the next block on (its answer may still be on the way), so the waiter needs
// the 5-byte acknowledgement that follows; with nothing left to retransmit, a lost one
// would never be asked for again and the sender would wait for good.
bool ack_owed(serialqueue* sq) {
  return list_empty(&sq->sent_queue) && !list_empty(&sq->notify_queue) &&
         first_message(&sq->notify_queue)->req_clock < sq->receive_seq;
}

// Handles one valid block at the front of input_buf. Takes and releases sq->lock.
void handle_message(serialqueue* sq, double eventtime, int len) {
  std::unique_lock<std::mutex> lk(sq->lock);
  // Rebuilds the full sequence as the smallest step forward that matches the received bits. With a
  // four-bit mask, for example, receive_seq 30 and received bits 1 would give (1 - 30) & 15 = 3,
  // so rseq 33.
  const uint64_t rseq_delta = (sq->input_buf[kMessagePosSeq] - sq->receive_seq) & kMessageSeqMask;
  const uint64_t rseq = sq->receive_seq + rseq_delta;
  if (rseq != sq->receive_seq) {
    // Until the first acknowledgement receive_seq stays 1, and whatever count the board uses is
    // adopted. After that, a sequence beyond send_seq would acknowledge blocks that were not sent,
    // so the input is dropped.
    if (sq->receive_seq != 1 && rseq > sq->send_seq) {
      sq->bytes_invalid += static_cast<uint32_t>(len);
      return;
    }
    update_receive_seq(sq, eventtime, rseq);
  }
  sq->bytes_read += static_cast<uint32_t>(len);

  // Senders waiting for an acknowledgement. A message block acknowledges only what
  // preceded the block that carried it; with rseq below 2 nothing can be covered yet
  // (the subtraction would otherwise wrap and wake every waiter).
  list_head notices;
  list_init(&notices);
  // In notify_queue, req_clock is the sequence of the carrying block. With rseq 8, an
  // acknowledgement wakes the waiters of blocks up to 7, a message block those up to 6. The queue
  // is in sequence order, so the first larger value ends the loop.
  const uint64_t covered = len == kMessageMin ? 1 : 2;
  if (rseq > covered - 1 && !list_empty(&sq->notify_queue)) {
    const uint64_t wake_seq = rseq - covered;
    while (!list_empty(&sq->notify_queue)) {
      queue_message* qm = first_message(&sq->notify_queue);
      if (qm->req_clock > wake_seq) {
        break;
      }
      list_del(&qm->node);
      // The sent message itself becomes the notice: length 0 marks it for the reader, and its
      // notify_id tells which send it belongs to.
      qm->len = 0;
      qm->sent_time = sq->last_receive_sent_time;
      qm->receive_time = eventtime;
      list_add_tail(&qm->node, &notices);
    }
  }

  // The retransmit timer then asks for the owed acknowledgement, if it has not come
  // after the retransmission time-out.
  if (ack_owed(sq) && pollreactor_get_timer(sq->pr, kSQPT_RETRANSMIT) == PR_NEVER) {
    pollreactor_update_timer(sq->pr, kSQPT_RETRANSMIT, eventtime + sq->rto);
  }

  queue_message* qm = nullptr;
  if (len == kMessageMin) {
    // last_ack_seq moves only on a plain acknowledgement, which is how check_send_command knows
    // whether one is still due. A repeat at or below ignore_nak_seq may stem from blocks that were
    // already resent, so it does not force another resend.
    if (rseq > sq->last_ack_seq) {
      sq->last_ack_seq = rseq;
    } else if (rseq > sq->ignore_nak_seq && !list_empty(&sq->sent_queue)) {
      // A repeated acknowledgement: the microcontroller missed a block.
      pollreactor_update_timer(sq->pr, kSQPT_RETRANSMIT, PR_NOW);
    }
  } else {
    qm = message_fill(sq->input_buf, len);
    if (qm != nullptr) {
      // After a resend it is unknown which copy the board answered, so sent_time is 0 until the
      // board is past retransmit_seq.
      qm->sent_time = rseq > sq->retransmit_seq ? sq->last_receive_sent_time : 0.;
      // Subtracting the wire time estimates when the block began to arrive.
      qm->receive_time = get_monotonic() - wire_time(sq, len);
    }
  }

  if (!list_empty(&notices) || qm != nullptr) {
    std::lock_guard<std::mutex> rl(sq->receiver.lock);
    list_join_tail(&notices, &sq->receiver.queue);
    if (qm != nullptr) {
      list_add_tail(&qm->node, &sq->receiver.queue);
    }
    if (sq->receiver.waiting) {
      sq->receiver.waiting = 0;
      sq->receiver.cond.notify_all();
    }
  }

  // At most one fast reader sees the block, outside the main lock.
  for (list_node* n = sq->fast_readers.root.next; n != &sq->fast_readers.root; n = n->next) {
    // The prefix may cover no more than the payload, which is the block less kMessageMin, so
    // trailer bytes are not matched.
    fastreader* fr = ZC_LIST_ENTRY(n, fastreader, node);
    if (fr->prefix_len > len - kMessageMin ||
        std::memcmp(&sq->input_buf[kMessageHeaderSize], fr->prefix, static_cast<size_t>(fr->prefix_len)) != 0) {
      continue;
    }
    // Taken before sq->lock is released. Otherwise serialqueue_rm_fastreader could return in the
    // gap and its caller free the reader just before func runs. A callback must not remove a
    // reader itself: it would wait for a lock that its own thread holds.
    std::lock_guard<std::mutex> dl(sq->fast_reader_dispatch_lock);
    lk.unlock();
    fr->func(fr, eventtime, sq->input_buf, len);
    return;
  }
}

void input_event(void* data, double eventtime) {
  auto* sq = static_cast<serialqueue*>(data);
  if (sq->serial_fd_type == SQT_CAN) {
    struct can_frame cf;
    // Takes one frame per call; poll reports the socket again while more are waiting.
    const int ret = static_cast<int>(read(sq->serial_fd, &cf, sizeof(cf)));
    if (ret <= 0) {
      report_errno("can read", ret);
      pollreactor_do_exit(sq->pr);
      return;
    }
    // The board answers on the id after the one that do_write sends to; frames with other ids are
    // ignored.
    if (cf.can_id != static_cast<canid_t>(sq->client_id + 1)) {
      return;
    }
    const int dlc = std::min<int>(cf.can_dlc, 8);
    const int room = kInputBufSize - sq->input_pos;
    std::memcpy(&sq->input_buf[sq->input_pos], cf.data, static_cast<size_t>(std::min(dlc, room)));
    sq->input_pos += std::min(dlc, room);
  } else {
    const int ret = static_cast<int>(
        read(sq->serial_fd, &sq->input_buf[sq->input_pos], static_cast<size_t>(kInputBufSize - sq->input_pos)));
    if (ret <= 0) {
      // EAGAIN means that the non-blocking descriptor had no data after all. On UDP, ECONNREFUSED
      // reports that an earlier datagram found no listener; the link stays up, and resending goes
      // on.
      if (ret < 0 && (errno == EAGAIN || (sq->serial_fd_type == SQT_UDP && errno == ECONNREFUSED))) {
        return;
      }
      if (ret < 0) {
        report_errno("read", ret);
      } else {
        errorf("Got EOF when reading from device");
      }
      pollreactor_do_exit(sq->pr);
      return;
    }
    sq->input_pos += ret;
  }
  for (;;) {
    // The result is 0 when more bytes are needed, the length of a valid block at the front, or
    // minus the number of bytes to discard. One read can bring several blocks, hence the loop.
    const int ret = msgblock_check(&sq->need_sync, sq->input_buf, sq->input_pos);
    if (ret == 0) {
      break;
    }
    int drop = ret;
    if (ret < 0) {
      drop = -ret;
      // Locked in this branch only, since handle_message takes the same lock and std::mutex cannot
      // be taken twice by one thread.
      std::lock_guard<std::mutex> lk(sq->lock);
      sq->bytes_invalid += static_cast<uint32_t>(drop);
    } else {
      handle_message(sq, eventtime, ret);
    }
    sq->input_pos -= drop;
    if (sq->input_pos) {
      std::memmove(sq->input_buf, &sq->input_buf[drop], static_cast<size_t>(sq->input_pos));
    }
  }
}

void kick_event(void* data, double /*eventtime*/) {
  auto* sq = static_cast<serialqueue*>(data);
  char dummy[4096];
  // Several kicks may have piled up; one run of the command timer serves them all.
  const int ret = static_cast<int>(read(sq->transmit_requests.pipe_fds[0], dummy, sizeof(dummy)));
  if (ret < 0) {
    report_errno("pipe read", ret);
  }
  pollreactor_update_timer(sq->pr, kSQPT_COMMAND, PR_NOW);
}

// ---- Writing -----------------------------------------------------------------------

void do_write(serialqueue* sq, const uint8_t* buf, int buflen) {
  // Nothing is retried here. A new block that the link did not take is still in sent_queue, from
  // where retransmit_event sends it again.
  if (sq->serial_fd_type != SQT_CAN) {
    const int ret = static_cast<int>(write(sq->serial_fd, buf, static_cast<size_t>(buflen)));
    if (ret < 0 && errno != EAGAIN && !(sq->serial_fd_type == SQT_UDP && errno == ECONNREFUSED)) {
      report_errno("write", ret);
    }
    return;
  }
  struct can_frame cf = {};
  cf.can_id = static_cast<canid_t>(sq->client_id);
  // A classic CAN frame carries up to 8 data bytes, so 20 bytes go out as 8, 8 and 4.
  while (buflen > 0) {
    const int n = std::min(buflen, 8);
    cf.can_dlc = static_cast<uint8_t>(n);
    std::memcpy(cf.data, buf, static_cast<size_t>(n));
    const int ret = static_cast<int>(write(sq->serial_fd, &cf, sizeof(cf)));
    if (ret < 0) {
      report_errno("can write", ret);
      const double curtime = get_monotonic();
      // Remembers the first failure of a row, and a successful write clears it. The loop is
      // stopped once writes have failed for more than 10 s without a success between them.
      if (!sq->last_write_fail_time) {
        sq->last_write_fail_time = curtime;
      } else if (curtime > sq->last_write_fail_time + kCanWriteFailLimit) {
        errorf("Halting reads due to CAN write errors.");
        pollreactor_do_exit(sq->pr);
      }
      return;
    }
    sq->last_write_fail_time = 0.;
    buf += n;
    buflen -= n;
  }
}

// With nothing to retransmit: asks for an owed acknowledgement by sending the block it
// belongs to once more, which the board answers with an acknowledgement (it takes a
// block it has seen as a repeat). Called under sq->lock.
double ask_for_owed_ack(serialqueue* sq, double eventtime) {
  if (!ack_owed(sq) || sq->last_acked_len == 0) {
    return PR_NEVER;
  }
  uint8_t buf[kMessageMax + 1];
  buf[0] = kMessageSync;
  std::memcpy(&buf[1], sq->last_acked, static_cast<size_t>(sq->last_acked_len));
  const int buflen = sq->last_acked_len + 1;
  do_write(sq, buf, buflen);
  sq->bytes_retransmit += static_cast<uint32_t>(buflen);
  sq->idle_time = std::max(eventtime, sq->idle_time) + wire_time(sq, buflen);
  // Backs off as a time-out does, should the board not answer at all.
  sq->rto = std::min(sq->rto * 2., kMaxRto);
  return eventtime + sq->rto + wire_time(sq, buflen);
}

double retransmit_event(void* data, double eventtime) {
  auto* sq = static_cast<serialqueue*>(data);
  {
    std::lock_guard<std::mutex> lk(sq->lock);
    if (list_empty(&sq->sent_queue)) {
      return ask_for_owed_ack(sq, eventtime);
    }
  }
  if (sq->serial_fd_type == SQT_UART) {
    // Drops bytes that the kernel has not sent yet, which would delay the new copies. sq->lock is
    // not held meanwhile; the emptiness test above stays valid because, while the loop runs,
    // sent_queue changes on this thread alone.
    const int ret = tcflush(sq->serial_fd, TCOFLUSH);
    if (ret < 0) {
      report_errno("tcflush", ret);
    }
  }
  std::lock_guard<std::mutex> lk(sq->lock);
  uint8_t buf[kMaxPendingBlocksUdp * kMessageMax + 1];
  int buflen = 0;
  int first_buflen = 0;
  // A leading sync byte helps the board find the start of the first block after damaged input.
  buf[buflen++] = kMessageSync;
  for (list_node* n = sq->sent_queue.root.next; n != &sq->sent_queue.root; n = n->next) {
    queue_message* qm = message_from_node(n);
    if (buflen + qm->len > static_cast<int>(sizeof(buf))) {
      break;
    }
    std::memcpy(&buf[buflen], qm->msg, static_cast<size_t>(qm->len));
    buflen += qm->len;
    // The time-out returned below counts the wire time of the first block alone, as its
    // acknowledgement is due first; idle_time counts the whole buffer.
    if (!first_buflen) {
      first_buflen = buflen;
    }
  }
  do_write(sq, buf, buflen);
  sq->bytes_retransmit += static_cast<uint32_t>(buflen);

  // PR_NOW marks a forced resend, which leaves rto as it is. With receive_seq 10, send_seq 14 and
  // retransmit_seq 5, ignore_nak_seq becomes 10, so further repeats of 10 are ignored. If the
  // board then advances to 12 and repeats that, another resend follows and ignore_nak_seq becomes
  // max(14, 12) = 14. The branch needs the old retransmit_seq, so that is updated afterwards.
  if (pollreactor_get_timer(sq->pr, kSQPT_RETRANSMIT) == PR_NOW) {
    // Forced by a negative acknowledgement.
    sq->ignore_nak_seq = std::max(sq->retransmit_seq, sq->receive_seq);
  } else {
    sq->ignore_nak_seq = sq->send_seq;
    sq->rto = std::min(sq->rto * 2., kMaxRto);
  }
  sq->retransmit_seq = sq->send_seq;
  sq->rtt_sample_seq = 0;
  sq->idle_time = eventtime + wire_time(sq, buflen);
  return eventtime + sq->rto + wire_time(sq, first_buflen);
}

// Moves released upcoming messages to their ready lists. Returns the stalled clock.
uint64_t check_upcoming_queues(serialqueue* sq, uint64_t ack_clock) {
  auto& tr = sq->transmit_requests;
  std::lock_guard<std::mutex> lk(tr.lock);
  // The thread is awake and about to look for itself, so producers need not kick it until it sets
  // a clock to sleep on.
  tr.need_kick_clock = 0;
  if (ack_clock >= tr.min_release_clock) {
    uint64_t min_release = kMaxClock;
    list_node* n = tr.upcoming_queues.root.next;
    while (n != &tr.upcoming_queues.root) {
      list_node* next = n->next;
      command_queue* cq = cq_from_upcoming_node(n);
      // Noted before messages move, so that a queue already in ready_queues is not linked a second
      // time.
      const bool was_ready = !list_empty(&cq->ready.msg_queue);
      while (!list_empty(&cq->upcoming.msg_queue)) {
        queue_message* qm = first_message(&cq->upcoming.msg_queue);
        // Messages behind this one wait too, even if their own min_clock has passed; that keeps
        // the order within the queue.
        if (qm->min_clock > ack_clock) {
          min_release = std::min(min_release, qm->min_clock);
          break;
        }
        list_del(&qm->node);
        list_add_tail(&qm->node, &cq->ready.msg_queue);
        tr.upcoming_bytes -= qm->len;
        sq->ready_bytes += qm->len;
      }
      if (list_empty(&cq->upcoming.msg_queue)) {
        list_del(&cq->upcoming.node);
      }
      if (!was_ready && !list_empty(&cq->ready.msg_queue)) {
        list_add_tail(&cq->ready.node, &sq->ready_queues);
      }
      n = next;
    }
    tr.min_release_clock = min_release;
  }
  return tr.min_release_clock;
}

// Returns the time at which the command timer must run again; 0 sends a block now.
double check_send_command(serialqueue* sq, int pending, double eventtime) {
  // The moment when a smallest block, sent after the pending bytes, would be through. Messages are
  // judged by the board clock at that moment rather than by the clock now.
  const double idletime = std::max(eventtime, sq->idle_time) + wire_time(sq, pending + kMessageMin);
  const uint64_t ack_clock = clock_from_time(&sq->ce, idletime);
  const uint64_t stalled_clock = check_upcoming_queues(sq, ack_clock);

  // A debug file starts with all bits set here and gets no acknowledgements, so the window does
  // not apply to it.
  if (sq->receive_seq != ~0ULL) {
    const uint64_t window = sq->serial_fd_type == SQT_UDP ? kMaxPendingBlocksUdp : kMaxPendingBlocks;
    if (sq->send_seq - sq->receive_seq >= window) {
      // The delay is a fallback, as update_receive_seq runs the command timer as soon as an
      // acknowledgement arrives.
      return eventtime + kMinReqclockDelta;
    }
  }
  if (sq->send_seq > sq->receive_seq && sq->receive_window) {
    int need_ack_bytes = sq->need_ack_bytes + kMessageMax;
    // The newest block was acknowledged only through a message block. The board may still be
    // holding it, so its bytes count against the receive window as well. A receive_window of 0
    // sets no byte limit.
    if (sq->last_ack_seq < sq->receive_seq) {
      need_ack_bytes += sq->last_ack_bytes;
    }
    if (need_ack_bytes > sq->receive_window) {
      return eventtime + kMinReqclockDelta;
    }
  }
  if (sq->ready_bytes >= kMessagePayloadMax) {
    return PR_NOW;
  }
  if (!sq->ce.est_freq) {
    if (sq->ready_bytes) {
      return PR_NOW;
    }
    std::lock_guard<std::mutex> lk(sq->transmit_requests.lock);
    // Zero means that a producer queued a message with min_clock 0 after the scan above. Returning
    // eventtime makes the timer due again at once.
    if (!sq->transmit_requests.min_release_clock) {
      return eventtime;
    }
    // Without a clock estimate no wake-up can be timed. A kick clock of 1 lets only messages with
    // min_clock 0 wake the thread.
    sq->transmit_requests.need_kick_clock = 1;
    return PR_NEVER;
  }
  uint64_t min_ready_clock = kMaxClock;
  for (list_node* n = sq->ready_queues.root.next; n != &sq->ready_queues.root; n = n->next) {
    command_queue* cq = cq_from_ready_node(n);
    queue_message* qm = first_message(&cq->ready.msg_queue);
    uint64_t req_clock = qm->req_clock;
    if (req_clock == BACKGROUND_PRIORITY_CLOCK) {
      // On a quiet line the base is idle_time, so the message falls within the 0.250 s lead once
      // idletime is 5 ms past it. With bytes pending the base is idletime itself, and 0.255 s
      // stays outside the lead, so a background message does not open a further block.
      req_clock = clock_from_time(&sq->ce, (pending ? idletime : sq->idle_time) + kBackgroundPriorityOffset);
    }
    min_ready_clock = std::min(min_ready_clock, req_clock);
  }
  const auto reqclock_delta = static_cast<uint64_t>(sq->ce.est_freq * kMinReqclockDelta);
  // At est_freq 16000000 the lead is 4000000 clocks. With ack_clock 10000000, a message with
  // req_clock 13000000 goes now and one with 20000000 waits.
  if (ack_clock + reqclock_delta >= min_ready_clock) {
    return PR_NOW;
  }
  if (pending) {
    // Any value but PR_NOW makes command_event stop packing and write what it has.
    return eventtime;
  }
  // Cannot wrap, because the failed test above puts min_ready_clock beyond ack_clock plus the
  // lead. In the same example wantclock is 16000000, and the timer runs (16000000 - 10000000) /
  // 16000000 = 0.375 s after idletime.
  uint64_t wantclock = min_ready_clock - reqclock_delta;
  wantclock = std::min(wantclock, stalled_clock);
  // The check and the new need_kick_clock share one lock with the test in serialqueue_send_batch,
  // so no message can slip in between and leave the thread asleep.
  std::lock_guard<std::mutex> lk(sq->transmit_requests.lock);
  if (sq->transmit_requests.min_release_clock < wantclock) {
    return eventtime;  // a producer queued an earlier message meanwhile
  }
  sq->transmit_requests.need_kick_clock = wantclock;
  return idletime + static_cast<double>(wantclock - ack_clock) / sq->ce.est_freq;
}

// Builds one block from the ready messages into buf; returns its length.
int build_and_send_command(serialqueue* sq, uint8_t* buf, int pending, double eventtime) {
  // Fills buf and records the block as sent; command_event writes it afterwards. Each round takes
  // the queue head with the smallest req_clock.
  int len = kMessageHeaderSize;
  while (sq->ready_bytes) {
    uint64_t min_clock = kMaxClock;
    command_queue* cq = nullptr;
    queue_message* qm = nullptr;
    for (list_node* n = sq->ready_queues.root.next; n != &sq->ready_queues.root; n = n->next) {
      command_queue* q = cq_from_ready_node(n);
      queue_message* m = first_message(&q->ready.msg_queue);
      // Strictly smaller wins: on a tie the queue that became ready first goes first.
      if (cq == nullptr || m->req_clock < min_clock) {
        min_clock = m->req_clock;
        cq = q;
        qm = m;
      }
    }
    // The first message that does not fit closes the block, even if a shorter one is waiting: with
    // 50 bytes filled, 12 more would make 62, above the limit of 61.
    if (qm == nullptr || len + qm->len > kMaxBlockFill) {
      break;
    }
    list_del(&qm->node);
    if (list_empty(&cq->ready.msg_queue)) {
      list_del(&cq->ready.node);
    }
    std::memcpy(&buf[len], qm->msg, static_cast<size_t>(qm->len));
    len += qm->len;
    sq->ready_bytes -= qm->len;
    if (qm->notify_id) {
      // The request time is used up, so the field now holds the sequence of the carrying block for
      // handle_message to compare. Sequences rise, which keeps notify_queue sorted.
      qm->req_clock = sq->send_seq;
      list_add_tail(&qm->node, &sq->notify_queue);
    } else {
      message_free(qm);
    }
  }
  len += kMessageTrailerSize;
  buf[kMessagePosLen] = static_cast<uint8_t>(len);
  buf[kMessagePosSeq] = static_cast<uint8_t>(kMessageDest | (sq->send_seq & kMessageSeqMask));
  // The checksum covers the header and payload, so the length and sequence must be in place first.
  // It is stored high byte first.
  const uint16_t crc = msgblock_crc16_ccitt(buf, static_cast<uint8_t>(len - kMessageTrailerSize));
  buf[len - kMessageTrailerCrc] = static_cast<uint8_t>(crc >> 8);
  buf[len - kMessageTrailerCrc + 1] = static_cast<uint8_t>(crc & 0xff);
  buf[len - kMessageTrailerSync] = kMessageSync;

  queue_message* out = message_fill(buf, len);
  if (out != nullptr) {
    out->sent_time = eventtime;
    out->receive_time = std::max(eventtime, sq->idle_time) + wire_time(sq, pending + len);
    // The retransmit timer follows the oldest unacknowledged block, so it is armed here only if
    // this block becomes the first. The test must therefore precede the append.
    if (list_empty(&sq->sent_queue)) {
      pollreactor_update_timer(sq->pr, kSQPT_RETRANSMIT, out->receive_time + sq->rto);
    }
    if (!sq->rtt_sample_seq) {
      sq->rtt_sample_seq = sq->send_seq;
    }
    sq->send_seq++;
    list_add_tail(&out->node, &sq->sent_queue);
    sq->need_ack_bytes += len;
  }
  return len;
}

double command_event(void* data, double eventtime) {
  auto* sq = static_cast<serialqueue*>(data);
  std::lock_guard<std::mutex> lk(sq->lock);
  uint8_t buf[kWriteBufSize];
  int buflen = 0;
  double waketime;
  for (;;) {
    // buflen is passed on so that the times of a further block include the bytes queued ahead of
    // it in buf.
    waketime = check_send_command(sq, buflen, eventtime);
    if (waketime != PR_NOW || buflen + kMessageMax > kWriteBufSize) {
      break;
    }
    buflen += build_and_send_command(sq, &buf[buflen], buflen, eventtime);
  }
  if (buflen) {
    do_write(sq, buf, buflen);
    sq->bytes_write += static_cast<uint32_t>(buflen);
    sq->idle_time = std::max(eventtime, sq->idle_time) + wire_time(sq, buflen);
    // The next pass calls this again to find the proper wake time, after the descriptors have had
    // their turn.
    return PR_NOW;
  }
  return waketime;
}

void background_thread(serialqueue* sq) {
  set_thread_name(sq->name);
  pollreactor_run(sq->pr);
  // Readers blocked in serialqueue_pull must wake to see the exit flag. With the lock held, a
  // reader has either not checked yet or is already waiting, so the wake-up cannot be lost.
  std::lock_guard<std::mutex> rl(sq->receiver.lock);
  sq->receiver.waiting = 0;
  sq->receiver.cond.notify_all();
}

void fill_history(list_head* h) {
  // The blank entries give debug_queue_add something to drop from the start;
  // serialqueue_extract_old skips messages of length zero.
  list_init(h);
  for (int i = 0; i < kHistory; i++) {
    queue_message* qm = message_alloc();
    if (qm != nullptr) {
      list_add_tail(&qm->node, h);
    }
  }
}

}  // namespace

// CAN sizes come out in bits, others in bytes. For 20 bytes on CAN, (20 + 7) / 8 = 3 frames and 3
// * 47 + 160 - 4 = 297 bits.
int serialqueue_calculate_bittime(int serial_fd_type, int bytes) {
  if (serial_fd_type == SQT_CAN) {
    const int frames = (bytes + 7) / 8;
    return frames * 47 + bytes * 8 - 4;
  }
  return bytes;
}

// A first sample of 0.002 s gives srtt 0.020 and rttvar 0.001; their 0.024 is raised to the
// minimum of 0.025. A second one gives rttvar 0.00525, srtt 0.01775 and rto 0.03875. rttvar is
// updated first because it needs the old srtt.
void serialqueue_rtt_sample(rtt_state* st, double delta) {
  if (!st->srtt) {
    st->rttvar = delta / 2.0;
    st->srtt = delta * 10.0;  // a deliberately pessimistic start
  } else {
    st->rttvar = (std::fabs(st->srtt - delta) + st->rttvar * 3.) / 4.;
    st->srtt = (st->srtt * 7. + delta) / 8.;
  }
  const double rttvar4 = std::max(st->rttvar * 4., kMinRttVar);
  st->rto = std::clamp(st->srtt + rttvar4, kMinRto, kMaxRto);
}

// serial_fd stays with the caller: serialqueue_free closes the pipe but not this descriptor. The
// thread starts last because it uses the lists, reactor and sequences at once.
serialqueue* serialqueue_alloc(int serial_fd, int serial_fd_type, int client_id, const char* name) {
  auto* sq = new (std::nothrow) serialqueue;
  if (sq == nullptr) {
    errorf("Got error %d in %s: (%d)%s", -1, "init", ENOMEM, "out of memory");
    return nullptr;
  }
  sq->serial_fd = serial_fd;
  sq->serial_fd_type = serial_fd_type;
  sq->client_id = client_id;
  std::strncpy(sq->name, name != nullptr ? name : "", sizeof(sq->name) - 1);
  sq->name[sizeof(sq->name) - 1] = '\0';

  list_init(&sq->receiver.queue);
  list_init(&sq->transmit_requests.upcoming_queues);
  list_init(&sq->sent_queue);
  list_init(&sq->ready_queues);
  list_init(&sq->notify_queue);
  list_init(&sq->fast_readers);
  fill_history(&sq->old_sent);
  fill_history(&sq->receiver.old_receive);

  int ret = pipe(sq->transmit_requests.pipe_fds);
  if (ret) {
    report_errno("init", ret);
    // serialqueue_free copes with a half-built queue: pipe ends still at -1 are skipped, pr may be
    // null, and a thread that never started is not joined.
    serialqueue_free(sq);
    return nullptr;
  }
  sq->pr = pollreactor_alloc(kSQPF_NUM, kSQPT_NUM, sq);
  if (sq->pr == nullptr) {
    errorf("Got error %d in %s: (%d)%s", -1, "init", ENOMEM, "out of memory");
    serialqueue_free(sq);
    return nullptr;
  }
  pollreactor_add_fd(sq->pr, kSQPF_SERIAL, serial_fd, input_event, serial_fd_type == SQT_DEBUGFILE);
  pollreactor_add_fd(sq->pr, kSQPF_PIPE, sq->transmit_requests.pipe_fds[0], kick_event, 0);
  pollreactor_add_timer(sq->pr, kSQPT_RETRANSMIT, retransmit_event);
  pollreactor_add_timer(sq->pr, kSQPT_COMMAND, command_event);
  fd_set_non_blocking(serial_fd);
  fd_set_non_blocking(sq->transmit_requests.pipe_fds[0]);
  fd_set_non_blocking(sq->transmit_requests.pipe_fds[1]);

  sq->receive_seq = serial_fd_type == SQT_DEBUGFILE ? ~0ULL : 1;
  sq->send_seq = 1;
  // The highest clock makes the first batch kick the thread, which starts with both timers off.
  sq->transmit_requests.need_kick_clock = kMaxClock;
  sq->transmit_requests.min_release_clock = kMaxClock;
  // A debug file gets no answers, so its time-out is PR_NEVER and its blocks are not resent.
  sq->rto = serial_fd_type == SQT_UDP ? kMinUdpRto : serial_fd_type == SQT_DEBUGFILE ? PR_NEVER : kMinRto;

  try {
    sq->tid = std::thread(background_thread, sq);
  } catch (const std::system_error& e) {
    errorf("Got error %d in %s: (%d)%s", -1, "init", e.code().value(), e.what());
    sq->thread_joined = true;
    serialqueue_free(sq);
    return nullptr;
  }
  return sq;
}

void serialqueue_exit(serialqueue* sq) {
  if (sq->thread_joined) {
    return;
  }
  // The flag must be set before the kick. In the other order the thread could use up the kick,
  // find no flag and sleep until the next time-out.
  pollreactor_do_exit(sq->pr);
  kick_bg_thread(sq);
  if (sq->tid.joinable()) {
    try {
      sq->tid.join();
    } catch (const std::system_error& e) {
      errorf("Got error %d in %s: (%d)%s", -1, "pthread_join", e.code().value(), e.what());
    }
  }
  sq->thread_joined = true;
}

void serialqueue_free(serialqueue* sq) {
  if (sq == nullptr) {
    return;
  }
  if (sq->pr != nullptr && !sq->thread_joined && sq->tid.joinable()) {
    serialqueue_exit(sq);
  }
  {
    // Frees the messages but not the command queues, which belong to their creators and can be
    // freed once they are empty. This scope ends before the delete, so no mutex is destroyed while
    // locked.
    std::lock_guard<std::mutex> lk(sq->lock);
    message_queue_free(&sq->sent_queue);
    {
      std::lock_guard<std::mutex> rl(sq->receiver.lock);
      message_queue_free(&sq->receiver.queue);
      message_queue_free(&sq->receiver.old_receive);
    }
    message_queue_free(&sq->notify_queue);
    message_queue_free(&sq->old_sent);
    while (!list_empty(&sq->ready_queues)) {
      command_queue* cq = cq_from_ready_node(sq->ready_queues.root.next);
      list_del(&cq->ready.node);
      message_queue_free(&cq->ready.msg_queue);
    }
    std::lock_guard<std::mutex> tl(sq->transmit_requests.lock);
    while (!list_empty(&sq->transmit_requests.upcoming_queues)) {
      command_queue* cq = cq_from_upcoming_node(sq->transmit_requests.upcoming_queues.root.next);
      list_del(&cq->upcoming.node);
      message_queue_free(&cq->upcoming.msg_queue);
    }
  }
  pollreactor_free(sq->pr);
  for (int fd : sq->transmit_requests.pipe_fds) {
    if (fd >= 0) {
      close(fd);
    }
  }
  delete sq;
}

command_queue* serialqueue_alloc_commandqueue() {
  auto* cq = new (std::nothrow) command_queue;
  if (cq == nullptr) {
    return nullptr;
  }
  list_init(&cq->ready.msg_queue);
  list_init(&cq->upcoming.msg_queue);
  return cq;
}

void serialqueue_free_commandqueue(command_queue* cq) {
  if (cq == nullptr) {
    return;
  }
  // The lists are read without a lock, so the queue must no longer be in use by senders or the
  // background thread.
  if (!list_empty(&cq->ready.msg_queue) || !list_empty(&cq->upcoming.msg_queue)) {
    errorf("Memory leak! Can't free non-empty commandqueue");
    return;
  }
  delete cq;
}

void serialqueue_add_fastreader(serialqueue* sq, fastreader* fr) {
  std::lock_guard<std::mutex> lk(sq->lock);
  list_add_tail(&fr->node, &sq->fast_readers);
}

void serialqueue_rm_fastreader(serialqueue* sq, fastreader* fr) {
  {
    std::lock_guard<std::mutex> lk(sq->lock);
    list_del(&fr->node);
  }
  // Wait for a callback of this reader that may still be running.
  std::lock_guard<std::mutex> dl(sq->fast_reader_dispatch_lock);
}

// Takes over the messages in msgs. They are appended in one step under the lock, so those of
// another producer cannot land between them.
void serialqueue_send_batch(serialqueue* sq, command_queue* cq, list_head* msgs) {
  int len = 0;
  list_node* n = msgs->root.next;
  while (n != &msgs->root) {
    list_node* next = n->next;
    queue_message* qm = message_from_node(n);
    if (qm->len <= 0 || qm->len > kMessagePayloadMax) {
      // An empty message (its encoding failed and was reported) would stall the
      // queue; one longer than a block can never be sent.
      if (qm->len > kMessagePayloadMax) {
        errorf("Refusing message of %d bytes (a block carries at most %d)", qm->len, kMessagePayloadMax);
      }
      list_del(n);
      message_free(qm);
      n = next;
      continue;
    }
    // Holds a message back until its req_clock is no more than kMinReleaseLead ahead: req_clock
    // 0x80000000 with min_clock 0 gets min_clock 0x20000000. The background marker is not a time
    // and is left alone.
    if (qm->min_clock + kMinReleaseLead < qm->req_clock && qm->req_clock != BACKGROUND_PRIORITY_CLOCK) {
      qm->min_clock = qm->req_clock - kMinReleaseLead;
    }
    len += qm->len;
    n = next;
  }
  if (!len) {
    return;
  }
  queue_message* first = first_message(msgs);
  int mustwake = 0;
  {
    auto& tr = sq->transmit_requests;
    std::lock_guard<std::mutex> tl(tr.lock);
    // If messages are already waiting, the head of this queue and its release time do not change,
    // so no wake-up is needed.
    if (list_empty(&cq->upcoming.msg_queue)) {
      list_add_tail(&cq->upcoming.node, &tr.upcoming_queues);
      if (first->min_clock < tr.min_release_clock) {
        tr.min_release_clock = first->min_clock;
      }
      if (first->min_clock < tr.need_kick_clock) {
        // Zero keeps other producers from kicking again before the thread has run.
        tr.need_kick_clock = 0;
        mustwake = 1;
      }
    }
    list_join_tail(msgs, &cq->upcoming.msg_queue);
    tr.upcoming_bytes += len;
  }
  if (mustwake) {
    kick_bg_thread(sq);
  }
}

void serialqueue_send_one(serialqueue* sq, command_queue* cq, queue_message* qm) {
  list_head msgs;
  list_init(&msgs);
  list_add_tail(&qm->node, &msgs);
  serialqueue_send_batch(sq, cq, &msgs);
}

int serialqueue_send(serialqueue* sq, command_queue* cq, const uint8_t* msg, int len, uint64_t min_clock,
                     uint64_t req_clock, uint64_t notify_id) {
  if (len > kMessagePayloadMax || len < 0) {
    errorf("Refusing message of %d bytes (a block carries at most %d)", len, kMessagePayloadMax);
    return -1;
  }
  queue_message* qm = message_fill(msg, len);
  if (qm == nullptr) {
    return -1;
  }
  qm->min_clock = min_clock;
  qm->req_clock = req_clock;
  qm->notify_id = notify_id;
  serialqueue_send_one(sq, cq, qm);
  return 0;
}

void serialqueue_pull(serialqueue* sq, pull_queue_message* pqm) {
  std::unique_lock<std::mutex> rl(sq->receiver.lock);
  // Messages already queued are still handed out after an exit; -1 is returned only once the queue
  // is empty. The loop also covers spurious wake-ups and another reader taking the message first.
  while (list_empty(&sq->receiver.queue)) {
    if (pollreactor_is_exit(sq->pr)) {
      pqm->len = -1;
      return;
    }
    sq->receiver.waiting = 1;
    sq->receiver.cond.wait(rl);
  }
  queue_message* qm = first_message(&sq->receiver.queue);
  list_del(&qm->node);
  std::memcpy(pqm->msg, qm->msg, static_cast<size_t>(std::clamp(qm->len, 0, kMessageMax)));
  pqm->len = qm->len;
  pqm->sent_time = qm->sent_time;
  pqm->receive_time = qm->receive_time;
  pqm->notify_id = qm->notify_id;
  // Notices have length 0 and are freed, which keeps them out of the received history.
  if (qm->len) {
    debug_queue_add(&sq->receiver.old_receive, qm);
  } else {
    message_free(qm);
  }
}

void serialqueue_set_wire_frequency(serialqueue* sq, double frequency) {
  std::lock_guard<std::mutex> lk(sq->lock);
  // A serial byte takes 10 bits with its start and stop bits: at 250000 baud, 64 bytes need 64 *
  // 10 / 250000 = 2.56 ms. CAN sizes are already in bits. frequency must not be zero.
  sq->bittime_adjust = sq->serial_fd_type == SQT_CAN ? 1. / frequency : 10. / frequency;
}

void serialqueue_set_receive_window(serialqueue* sq, int receive_window) {
  std::lock_guard<std::mutex> lk(sq->lock);
  sq->receive_window = receive_window;
}

void serialqueue_set_clock_est(serialqueue* sq, double est_freq, double conv_time, uint64_t conv_clock) {
  std::lock_guard<std::mutex> lk(sq->lock);
  clock_fill(&sq->ce, est_freq, conv_time, conv_clock);
}

void serialqueue_get_clock_est(serialqueue* sq, clock_estimate* ce) {
  std::lock_guard<std::mutex> lk(sq->lock);
  *ce = sq->ce;
}

void serialqueue_get_stats(serialqueue* sq, char* buf, int len) {
  std::lock_guard<std::mutex> lk(sq->lock);
  std::lock_guard<std::mutex> tl(sq->transmit_requests.lock);
  std::snprintf(buf, static_cast<size_t>(len),
                "bytes_write=%u bytes_read=%u bytes_retransmit=%u bytes_invalid=%u send_seq=%u receive_seq=%u "
                "retransmit_seq=%u srtt=%.3f rttvar=%.3f rto=%.3f ready_bytes=%u upcoming_bytes=%u",
                sq->bytes_write, sq->bytes_read, sq->bytes_retransmit, sq->bytes_invalid,
                static_cast<uint32_t>(sq->send_seq), static_cast<uint32_t>(sq->receive_seq),
                static_cast<uint32_t>(sq->retransmit_seq), sq->srtt, sq->rttvar, sq->rto,
                static_cast<unsigned>(sq->ready_bytes), static_cast<unsigned>(sq->transmit_requests.upcoming_bytes));
}

int serialqueue_extract_old(serialqueue* sq, int sentq, pull_queue_message* q, int max) {
  list_head replacement;
  // The fresh history is built before locking, so the lock is held just to swap lists, and the
  // copies are made without it. Entries come out oldest first; those beyond max are freed as well,
  // so a later call returns newer traffic only.
  fill_history(&replacement);
  list_head current;
  list_init(&current);
  if (sentq) {
    std::lock_guard<std::mutex> lk(sq->lock);
    list_join_tail(&sq->old_sent, &current);
    list_join_tail(&replacement, &sq->old_sent);
  } else {
    std::lock_guard<std::mutex> rl(sq->receiver.lock);
    list_join_tail(&sq->receiver.old_receive, &current);
    list_join_tail(&replacement, &sq->receiver.old_receive);
  }
  int pos = 0;
  for (list_node* n = current.root.next; n != &current.root && pos < max; n = n->next) {
    queue_message* qm = message_from_node(n);
    if (!qm->len) {
      continue;
    }
    std::memcpy(q[pos].msg, qm->msg, static_cast<size_t>(std::min(qm->len, kMessageMax)));
    q[pos].len = qm->len;
    q[pos].sent_time = qm->sent_time;
    q[pos].receive_time = qm->receive_time;
    q[pos].notify_id = qm->notify_id;
    pos++;
  }
  message_queue_free(&current);
  return pos;
}

// ---- Host-side handles -------------------------------------------------------------

CommandQueue::CommandQueue() : cq_(serialqueue_alloc_commandqueue()) {}
CommandQueue::~CommandQueue() { Free(); }
void CommandQueue::Free() {
  if (cq_ != nullptr) {
    serialqueue_free_commandqueue(cq_);
    cq_ = nullptr;
  }
}

SerialQueue SerialQueue::Alloc(int fd, uint8_t fd_type, int client_id, std::string_view name) {
  char buf[16] = {};
  // A string_view need not end in a zero byte; at most 15 bytes in a zeroed buffer of 16 always
  // leave a terminator. If the allocation fails, the handle holds null, which the methods below
  // test for.
  std::memcpy(buf, name.data(), std::min<size_t>(name.size(), 15));
  return SerialQueue(serialqueue_alloc(fd, fd_type, client_id, buf));
}

SerialQueue& SerialQueue::operator=(SerialQueue&& o) noexcept {
  if (this != &o) {
    // Stops and frees the queue held so far; without the self-test, assigning a handle to itself
    // would destroy its own queue.
    Free();
    sq_ = o.sq_;
    o.sq_ = nullptr;
  }
  return *this;
}

void SerialQueue::Exit() {
  if (sq_ != nullptr) {
    serialqueue_exit(sq_);
  }
}

void SerialQueue::Free() {
  if (sq_ != nullptr) {
    serialqueue_free(sq_);
    sq_ = nullptr;
  }
}

bool SerialQueue::Send(CommandQueue& cq, std::span<const uint8_t> msg, uint64_t min_clock, uint64_t req_clock,
                       uint64_t notify_id) {
  if (sq_ == nullptr || cq.raw() == nullptr) {
    return false;
  }
  return serialqueue_send(sq_, cq.raw(), msg.empty() ? nullptr : msg.data(), static_cast<int>(msg.size()), min_clock,
                          req_clock, notify_id) == 0;
}

void SerialQueue::SendBatch(CommandQueue& cq, list_head* msgs) {
  if (sq_ == nullptr || cq.raw() == nullptr) {
    // The messages were handed over with the call, so they are freed even though there is no queue
    // to take them.
    message_queue_free(msgs);
    return;
  }
  serialqueue_send_batch(sq_, cq.raw(), msgs);
}

PullQueueMessage SerialQueue::Pull() {
  PullQueueMessage out;
  if (sq_ == nullptr) {
    // A handle without a queue looks like one that has exited, so a caller's pull loop can end the
    // same way.
    out.Len = -1;
    return out;
  }
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  out.Len = pqm.len;
  std::memcpy(out.Msg, pqm.msg, static_cast<size_t>(std::clamp(pqm.len, 0, kMessageMax)));
  out.SentTime = pqm.sent_time;
  out.ReceiveTime = pqm.receive_time;
  out.NotifyID = pqm.notify_id;
  return out;
}

void SerialQueue::SetWireFrequency(double freq) {
  if (sq_ != nullptr) serialqueue_set_wire_frequency(sq_, freq);
}
void SerialQueue::SetReceiveWindow(int window) {
  if (sq_ != nullptr) serialqueue_set_receive_window(sq_, window);
}
void SerialQueue::SetClockEst(double est_freq, double conv_time, uint64_t conv_clock) {
  if (sq_ != nullptr) serialqueue_set_clock_est(sq_, est_freq, conv_time, conv_clock);
}
ClockEstimate SerialQueue::GetClockEst() {
  ClockEstimate out;
  if (sq_ != nullptr) {
    clock_estimate ce = {};
    serialqueue_get_clock_est(sq_, &ce);
    out = {ce.conv_clock, ce.conv_time, ce.est_freq};
  }
  return out;
}

std::string SerialQueue::GetStats() {
  if (sq_ == nullptr) {
    return {};
  }
  std::vector<char> buf(4096, '\0');
  serialqueue_get_stats(sq_, buf.data(), static_cast<int>(buf.size()));
  return std::string(buf.data());
}

std::vector<PullQueueMessage> SerialQueue::ExtractOld(bool sentq, int max) {
  std::vector<PullQueueMessage> out;
  // max becomes a vector size below, where a negative value would turn into a huge size_t.
  if (sq_ == nullptr || max < 1) {
    return out;
  }
  std::vector<pull_queue_message> buf(static_cast<size_t>(max));
  const int count = serialqueue_extract_old(sq_, sentq ? 1 : 0, buf.data(), max);
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    PullQueueMessage m;
    m.Len = buf[i].len;
    std::memcpy(m.Msg, buf[i].msg, static_cast<size_t>(std::clamp(buf[i].len, 0, kMessageMax)));
    m.SentTime = buf[i].sent_time;
    m.ReceiveTime = buf[i].receive_time;
    m.NotifyID = buf[i].notify_id;
    out.push_back(m);
  }
  return out;
}

}  // namespace zelto::chelper

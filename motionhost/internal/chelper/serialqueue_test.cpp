#include "motionhost/internal/chelper/serialqueue.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/testing/block_peer.h"

namespace zelto::chelper {
namespace {

using Bytes = std::vector<uint8_t>;

// Reports of the engine (tcflush on a socket, for one) are kept out of the test log.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void CaptureLog(const char* text) {
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_log.push_back(text);
}

using testing::Frame;

Bytes Payload(const Bytes& block) { return Bytes(block.begin() + 2, block.end() - 3); }
int Seq(const Bytes& block) { return block[1] & 0x0f; }

// The microcontroller end of a socket pair, scripted by each test.
class Peer : public testing::BlockPeer {
 public:
  using BlockPeer::BlockPeer;
  void Ack(uint64_t next_seq) { Write(Frame(next_seq, {})); }
};

class SerialQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_callback(CaptureLog);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_fd_ = fds[0];
    peer_ = std::make_unique<Peer>(fds[1]);
  }
  void Start(int type = SQT_UART) {
    sq_ = serialqueue_alloc(host_fd_, type, 0, "sqtest");
    ASSERT_NE(sq_, nullptr);
  }
  void TearDown() override {
    serialqueue_free(sq_);
    peer_.reset();
    close(host_fd_);
    set_log_callback(nullptr);
  }
  std::string Stats() {
    char buf[512];
    serialqueue_get_stats(sq_, buf, sizeof(buf));
    return buf;
  }
  void SendBytes(command_queue* cq, const Bytes& msg, uint64_t min_clock = 0, uint64_t req_clock = 0,
                 uint64_t notify_id = 0) {
    ASSERT_EQ(serialqueue_send(sq_, cq, msg.data(), static_cast<int>(msg.size()), min_clock, req_clock, notify_id), 0);
  }
  // Starts a clock estimate of 1 MHz at the current time, with clock 0 now.
  // Clock 0 of a 1 MHz board is now; returns now.
  double StartClock() {
    const double now = get_monotonic();
    serialqueue_set_clock_est(sq_, 1000000., now, 0);
    return now;
  }

  int host_fd_ = -1;
  std::unique_ptr<Peer> peer_;
  serialqueue* sq_ = nullptr;
};

TEST_F(SerialQueueTest, FreshStatistics) {
  Start();
  EXPECT_EQ(Stats(),
            "bytes_write=0 bytes_read=0 bytes_retransmit=0 bytes_invalid=0 send_seq=1 receive_seq=1 "
            "retransmit_seq=0 srtt=0.000 rttvar=0.000 rto=0.025 ready_bytes=0 upcoming_bytes=0");
  serialqueue_free(sq_);
  Start(SQT_UDP);
  EXPECT_NE(Stats().find("rto=0.080"), std::string::npos);
}

// Twenty one-block messages: twelve blocks go out, then nothing new until an
// acknowledgement opens the window again.
TEST_F(SerialQueueTest, TransmitWindowHoldsTwelveBlocks) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  for (int i = 0; i < 20; i++) {
    Bytes msg(30, static_cast<uint8_t>(i));
    SendBytes(cq, msg);
  }
  std::set<uint8_t> first_ids;
  for (const Bytes& b : peer_->Read(150)) first_ids.insert(Payload(b)[0]);
  EXPECT_EQ(first_ids.size(), 12u);
  EXPECT_EQ(*first_ids.rbegin(), 11);
  peer_->Ack(13);
  std::set<uint8_t> later_ids;
  for (const Bytes& b : peer_->Read(300)) later_ids.insert(Payload(b)[0]);
  EXPECT_TRUE(later_ids.count(19)) << "the rest flows once the window opens";
  peer_->Ack(21);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

// Messages with the same release time leave in requested-clock order across command
// queues, keep their order within one queue and break ties by queue arrival.
TEST_F(SerialQueueTest, OrdersByRequestedClock) {
  Start();
  StartClock();
  command_queue* a = serialqueue_alloc_commandqueue();
  command_queue* b = serialqueue_alloc_commandqueue();
  command_queue* c = serialqueue_alloc_commandqueue();
  const uint64_t release = 100000;  // 0.1 s ahead: everything is queued before it
  SendBytes(a, {0x01}, release, release + 300);
  SendBytes(a, {0x02}, release, release + 100);
  SendBytes(b, {0x03}, release, release + 200);
  SendBytes(c, {0x04}, release, release + 300);
  const auto blocks = peer_->Read(1000, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Payload(blocks[0]), (Bytes{0x03, 0x01, 0x02, 0x04}));
  peer_->Ack(2);
  serialqueue_exit(sq_);
  for (auto* q : {a, b, c}) serialqueue_free_commandqueue(q);
}

TEST_F(SerialQueueTest, HoldsFutureMessageUntilSendAhead) {
  Start();
  const double clock_start = StartClock();
  command_queue* cq = serialqueue_alloc_commandqueue();
  // Due at +0.45 s on the board's clock, so it may leave at +0.2 s and not before. The
  // arrival time is checked rather than a quiet window, so that a loaded machine only
  // makes it later.
  SendBytes(cq, {0x05}, 0, 450000);
  const auto blocks = peer_->Read(1000, 1);
  const double arrived = get_monotonic() - clock_start;
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Payload(blocks[0]), Bytes{0x05});
  EXPECT_GE(arrived, 0.19) << "a message left more than its send-ahead before its clock";
  peer_->Ack(2);
  // A full payload goes at once, whatever its clock. On a slow machine (the board's tests
  // run under an emulator) the first block may have been sent again before its
  // acknowledgement was read: such a repeat may come along, nothing else.
  SendBytes(cq, Bytes(30, 0x06), 0, 100000000);
  SendBytes(cq, Bytes(29, 0x06), 0, 100000000);
  std::vector<Bytes> full;
  for (int i = 0; i < 5 && (full.empty() || full.back().size() != 64u); ++i) {
    const auto more = peer_->Read(1000, 1);
    full.insert(full.end(), more.begin(), more.end());
  }
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.back().size(), 64u);
  for (std::size_t i = 0; i + 1 < full.size(); ++i) EXPECT_EQ(Payload(full[i]), Bytes{0x05});
  peer_->Ack(4);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, RetransmitsOnTimeoutAndDoublesRto) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x07, 0x08});
  const auto first = peer_->Read(1000, 2);
  ASSERT_GE(first.size(), 2u) << "the block and its retransmission";
  EXPECT_EQ(first[0], first[1]);
  const std::string stats = Stats();
  EXPECT_NE(stats.find("rto=0.050"), std::string::npos) << stats;
  EXPECT_NE(stats.find("retransmit_seq=2"), std::string::npos) << stats;
  peer_->Ack(2);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

// A repeated acknowledgement while blocks are outstanding asks for an immediate
// retransmission without touching the RTO; the same one again is ignored.
TEST_F(SerialQueueTest, NegativeAcknowledgement) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, Bytes(30, 0x11));
  ASSERT_EQ(peer_->Read(1000, 1).size(), 1u);
  peer_->Ack(2);
  SendBytes(cq, Bytes(30, 0x12));
  SendBytes(cq, Bytes(30, 0x13));
  const auto sent = peer_->Read(1000, 2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(Payload(sent[1])[0], 0x13);
  peer_->Ack(3);  // block 2 arrived, block 3 is outstanding
  auto field = [&](const std::string& key) {
    const std::string st = Stats();
    const size_t at = st.find(key + "=");
    return st.substr(at, st.find(' ', at) - at);
  };
  for (int i = 0; i < 200 && field("receive_seq") != "receive_seq=3"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string rto = field("rto");
  const std::string retransmitted = field("bytes_retransmit");
  peer_->Ack(3);  // repeated: block 3 went missing
  const auto again = peer_->Read(1000, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent[1]);
  if (retransmitted == "bytes_retransmit=0") {  // no time-out got in between
    EXPECT_EQ(field("bytes_retransmit"), "bytes_retransmit=36");
    EXPECT_EQ(field("rto"), rto) << "a negative acknowledgement keeps the RTO";
    peer_->Ack(3);  // the same one again: ignored
    EXPECT_TRUE(peer_->Read(10).empty());
  }
  peer_->Ack(4);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, NotifiesAfterAcknowledgement) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x21}, 0, 0, 77);
  ASSERT_EQ(peer_->Read(1000, 1).size(), 1u);
  // A message block carrying rseq 2 does not cover block 1 yet.
  peer_->Write(Frame(2, {0x30, 0x01}));
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, 7);
  EXPECT_EQ(pqm.msg[2], 0x30);
  peer_->Ack(2);
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, 0);
  EXPECT_EQ(pqm.notify_id, 77u);
  EXPECT_GT(pqm.receive_time, 0.);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

// The board's answer acknowledged the block, and the 5-byte acknowledgement that the
// sender waits for was lost on the line: nothing is left to retransmit, so the engine
// asks again with the block itself, and the board's acknowledgement of the repeat wakes
// the sender. Once nothing is owed, nothing more is sent.
TEST_F(SerialQueueTest, AsksAgainForALostAcknowledgement) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x21}, 0, 0, 77);
  const auto sent = peer_->Read(1000, 1);
  ASSERT_EQ(sent.size(), 1u);
  peer_->Write(Frame(2, {0x30, 0x01}));
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, 7);
  const auto again = peer_->Read(1000, 1);
  ASSERT_EQ(again.size(), 1u) << "the block, asking for its acknowledgement";
  EXPECT_EQ(again[0], sent[0]);
  peer_->Ack(2);
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, 0);
  EXPECT_EQ(pqm.notify_id, 77u);
  EXPECT_TRUE(peer_->Read(300).empty());
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, HistoryExtraction) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x41});
  ASSERT_EQ(peer_->Read(1000, 1).size(), 1u);
  peer_->Write(Frame(2, {0x42}));
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  SendBytes(cq, {0x43});
  ASSERT_EQ(peer_->Read(1000, 1).size(), 1u);
  peer_->Ack(3);
  // Wait until the acknowledgement has moved block 2 into the history.
  for (int i = 0; i < 100 && Stats().find("receive_seq=3 ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pull_queue_message out[10];
  ASSERT_EQ(serialqueue_extract_old(sq_, 1, out, 10), 2);
  EXPECT_EQ(out[0].msg[2], 0x41);
  EXPECT_EQ(out[1].msg[2], 0x43);
  EXPECT_EQ(serialqueue_extract_old(sq_, 1, out, 10), 0) << "extraction empties the history";
  ASSERT_EQ(serialqueue_extract_old(sq_, 0, out, 10), 1);
  EXPECT_EQ(out[0].msg[2], 0x42);
  EXPECT_EQ(serialqueue_extract_old(sq_, 1, out, 1), 0);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, CountsGarbageAndIgnoresAckBeyondSent) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x51});
  ASSERT_EQ(peer_->Read(1000, 1).size(), 1u);
  peer_->Write({0x01, 0x02, 0x7e});
  peer_->Ack(2);
  for (int i = 0; i < 100 && Stats().find("receive_seq=2 ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  peer_->Write(Frame(9, {0x52}));  // acknowledges blocks never sent
  for (int i = 0; i < 100 && Stats().find("bytes_invalid=9 ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(Stats().find("bytes_invalid=9 "), std::string::npos) << Stats();
  EXPECT_NE(Stats().find("receive_seq=2 "), std::string::npos) << Stats();
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, PullAfterStopDrainsThenEnds) {
  Start();
  peer_->Write(Frame(1, {0x61}));
  peer_->Close();  // end of file stops the engine
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, 6);
  serialqueue_pull(sq_, &pqm);
  EXPECT_EQ(pqm.len, -1);
  std::lock_guard<std::mutex> lk(g_log_mu);
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "Got EOF when reading from device"), g_log.end());
}

// A message that cannot fit a block is refused without stalling what follows, and
// an empty batch queues nothing.
TEST_F(SerialQueueTest, RefusesOversizedMessages) {
  Start();
  command_queue* cq = serialqueue_alloc_commandqueue();
  const Bytes big(60, 0x71);
  EXPECT_EQ(serialqueue_send(sq_, cq, big.data(), 60, 0, 0, 0), -1);
  list_head batch;
  list_init(&batch);
  queue_message* huge = message_fill(big.data(), 60);
  list_add_tail(&huge->node, &batch);
  list_add_tail(&message_alloc()->node, &batch);  // a failed encoding: length 0
  serialqueue_send_batch(sq_, cq, &batch);
  EXPECT_TRUE(list_empty(&batch));
  EXPECT_NE(Stats().find("upcoming_bytes=0"), std::string::npos);
  SendBytes(cq, {0x72});
  const auto blocks = peer_->Read(1000, 1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(Payload(blocks[0]), Bytes{0x72});
  peer_->Ack(2);
  serialqueue_exit(sq_);
  serialqueue_free_commandqueue(cq);
}

TEST_F(SerialQueueTest, NonEmptyCommandQueueIsKept) {
  Start();
  StartClock();
  command_queue* cq = serialqueue_alloc_commandqueue();
  SendBytes(cq, {0x73}, 1ULL << 40, 1ULL << 40);  // never released during the test
  serialqueue_free_commandqueue(cq);
  {
    std::lock_guard<std::mutex> lk(g_log_mu);
    EXPECT_NE(std::find(g_log.begin(), g_log.end(), "Memory leak! Can't free non-empty commandqueue"), g_log.end());
  }
  serialqueue_free(sq_);  // releases the queued message; the command queue survives
  sq_ = nullptr;
  serialqueue_free_commandqueue(cq);
}

struct Reader {
  fastreader fr;
  std::atomic<int> calls{0};
  std::atomic<uint8_t> last{0};
};
void OnFast(fastreader* fr, double, const uint8_t* data, int) {
  Reader* r = reinterpret_cast<Reader*>(fr);
  r->last = data[3];
  r->calls++;
}

TEST_F(SerialQueueTest, FastReaderSeesMatchingBlocks) {
  Start();
  Reader r;
  r.fr = {};
  r.fr.func = OnFast;
  r.fr.prefix_len = 1;
  r.fr.prefix[0] = 0x55;
  serialqueue_add_fastreader(sq_, &r.fr);
  peer_->Write(Frame(1, {0x54, 0x01}));
  peer_->Write(Frame(1, {0x55, 0x02}));
  pull_queue_message pqm = {};
  serialqueue_pull(sq_, &pqm);
  serialqueue_pull(sq_, &pqm);  // both still reach the host
  EXPECT_EQ(pqm.msg[2], 0x55);
  for (int i = 0; i < 500 && r.calls.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(r.calls.load(), 1);
  EXPECT_EQ(r.last.load(), 0x02);
  serialqueue_rm_fastreader(sq_, &r.fr);
}

// Several producers queue concurrently while the peer acknowledges everything: each
// message arrives, in the order of its own command queue.
TEST_F(SerialQueueTest, ConcurrentProducersKeepPerQueueOrder) {
  Start();
  constexpr int kProducers = 4;
  constexpr int kEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> total{0};
  std::vector<std::vector<int>> got(kProducers);  // written by the peer thread only
  std::thread peer([&] {
    int next_seq = 1;
    while (!done) {
      for (const Bytes& b : peer_->Read(20)) {
        if (Seq(b) != (next_seq & 0x0f)) continue;  // a retransmission
        next_seq++;
        const Bytes p = Payload(b);
        for (size_t i = 0; i + 1 < p.size(); i += 2) {
          got[p[i]].push_back(p[i + 1]);
          total++;
        }
        peer_->Ack(static_cast<uint64_t>(next_seq));
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; t++) {
    producers.emplace_back([&, t] {
      command_queue* cq = serialqueue_alloc_commandqueue();
      for (int i = 0; i < kEach; i++) {
        const Bytes m = {static_cast<uint8_t>(t), static_cast<uint8_t>(i % 90)};
        SendBytes(cq, m);
        if (i % 50 == 0) {
          char buf[256];
          serialqueue_get_stats(sq_, buf, sizeof(buf));
        }
      }
      while (Stats().find("ready_bytes=0 upcoming_bytes=0") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      serialqueue_free_commandqueue(cq);
    });
  }
  for (auto& p : producers) p.join();
  for (int i = 0; i < 1000 && total.load() < kProducers * kEach; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  peer.join();
  for (int t = 0; t < kProducers; t++) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; i++) ASSERT_EQ(got[t][i], i % 90) << t << " " << i;
  }
}

TEST(SerialQueueRtt, SampleArithmetic) {
  struct Case {
    const char* name;
    rtt_state start;
    double delta;
    rtt_state want;
  };
  const Case cases[] = {
      {"first sample counts ten times", {0, 0, 0.025}, 0.010, {0.100, 0.005, 0.120}},
      {"smoothed", {0.100, 0.005, 0.120}, 0.020, {0.090, 0.02375, 0.185}},
      {"floor of the variance", {0.030, 0.0001, 0}, 0.030, {0.030, 0.000075, 0.031}},
      {"lower bound", {0.001, 0.0001, 0}, 0.001, {0.001, 0.000075, 0.025}},
      {"upper bound", {0, 0, 0}, 1.0, {10.0, 0.5, 5.0}},
  };
  for (const Case& c : cases) {
    rtt_state st = c.start;
    serialqueue_rtt_sample(&st, c.delta);
    EXPECT_NEAR(st.srtt, c.want.srtt, 1e-12) << c.name;
    EXPECT_NEAR(st.rttvar, c.want.rttvar, 1e-12) << c.name;
    EXPECT_NEAR(st.rto, c.want.rto, 1e-12) << c.name;
  }
}

TEST(SerialQueueWire, BitTime) {
  EXPECT_EQ(serialqueue_calculate_bittime(SQT_UART, 10), 10);
  EXPECT_EQ(serialqueue_calculate_bittime(SQT_CAN, 8), 47 + 64 - 4);
  EXPECT_EQ(serialqueue_calculate_bittime(SQT_CAN, 9), 2 * 47 + 72 - 4);
}

}  // namespace
}  // namespace zelto::chelper

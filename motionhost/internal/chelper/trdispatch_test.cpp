#include "motionhost/internal/chelper/trdispatch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/hostrt.h"
#include "motionhost/internal/chelper/msgblock.h"
#include "motionhost/internal/chelper/testing/block_peer.h"

// The serial queue takes its fast-reader dispatch lock while it still holds its own
// lock and lets go of its own lock before calling the reader; a reader that sends on a
// queue therefore takes that queue's lock under the dispatch lock. ThreadSanitizer sees
// the two orders as a possible deadlock, but no thread can hold the dispatch lock while
// waiting for a queue's lock held by a thread that waits for the dispatch lock: the
// queue's own lock is never held across the call. Only this report is silenced; races
// are still reported.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:zelto::chelper::handle_trsync_state\n"; }

namespace zelto::chelper {
namespace {

using Bytes = std::vector<uint8_t>;
using Msg = std::array<uint32_t, 3>;  // every engine message: id, oid, value

constexpr uint32_t kSetTimeout = 20;
constexpr uint32_t kTrigger = 21;
constexpr uint32_t kState = 22;

using testing::Frame;

Bytes Encode(std::initializer_list<uint32_t> values) {
  Bytes out(5 * values.size());
  uint8_t* p = out.data();
  for (uint32_t v : values) p = encode_int(p, v);
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

// One board: the far end of a socket pair. It acknowledges every block, collects the
// engine's messages (a retransmitted block is counted once) and sends state reports.
class Board {
 public:
  explicit Board(int fd) : peer_(fd) {}

  void Report(uint32_t oid, uint32_t can_trigger, uint32_t reason, uint32_t clock) {
    peer_.Write(Frame(ack_seq_, Encode({kState, oid, can_trigger, reason, clock})));
  }
  void WriteRaw(const Bytes& payload) { peer_.Write(Frame(ack_seq_, payload)); }

  // Messages received within timeout_ms (returns early once `want` have arrived).
  std::vector<Msg> Collect(int timeout_ms, size_t want = 0) {
    std::vector<Msg> out;
    peer_.Pump(timeout_ms, [&](const Bytes& b) { Block(b, out); }, [&] { return want && out.size() >= want; });
    return out;
  }

 private:
  void Block(const Bytes& b, std::vector<Msg>& out) {
    const uint64_t seq = b[1] & 0x0f;
    ack_seq_ = (seq + 1) & 0x0f;
    peer_.Write(Frame(ack_seq_, {}));
    if (!seen_.insert(seq).second) return;
    std::vector<uint32_t> v;
    const uint8_t* p = b.data() + 2;
    const uint8_t* e = b.data() + b.size() - 3;
    while (p < e) {
      uint32_t x;
      ASSERT_TRUE(decode_int(&p, e, &x));
      v.push_back(x);
    }
    ASSERT_EQ(v.size() % 3, 0u);
    for (size_t i = 0; i < v.size(); i += 3) out.push_back({v[i], v[i + 1], v[i + 2]});
  }

  testing::BlockPeer peer_;
  uint64_t ack_seq_ = 1;
  std::set<uint64_t> seen_;  // sequences fit: no test sends more than 15 blocks
};

struct Link {
  int host_fd = -1;
  serialqueue* sq = nullptr;
  command_queue* cq = nullptr;
  std::unique_ptr<Board> board;
};

class TrdispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_callback([](const char*) {});
    t0_ = get_monotonic();
    td_ = trdispatch_alloc();
    ASSERT_NE(td_, nullptr);
  }
  void TearDown() override {
    trdispatch_free(td_);
    for (Link& l : links_) {
      serialqueue_free(l.sq);
      serialqueue_free_commandqueue(l.cq);
      close(l.host_fd);
    }
    set_log_callback(nullptr);
  }
  // A board on a 1 MHz clock that read 0 at the start of the test, with its trsync at
  // `oid`.
  trdispatch_mcu* AddBoard(uint32_t oid) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Link l;
    l.host_fd = fds[0];
    l.board = std::make_unique<Board>(fds[1]);
    l.sq = serialqueue_alloc(l.host_fd, SQT_UART, 0, "trdtest");
    l.cq = serialqueue_alloc_commandqueue();
    serialqueue_set_clock_est(l.sq, 1000000., t0_, 0);
    trdispatch_mcu* tdm = trdispatch_mcu_alloc(td_, l.sq, l.cq, oid, kSetTimeout, kTrigger, kState);
    links_.push_back(std::move(l));
    return tdm;
  }
  Board& board(size_t i) { return *links_[i].board; }

  double t0_ = 0;
  trdispatch* td_ = nullptr;
  std::vector<Link> links_;
};

TEST_F(TrdispatchTest, SingleBoardExtendsItsOwnTimeout) {
  trdispatch_mcu* a = AddBoard(3);
  trdispatch_mcu_setup(a, 1000, 1000 + 250000, 250000, 60000);
  trdispatch_start(td_, 2);
  // Its own report is the reference of a group of one: 80000 + 250000 moves the
  // timeout by 79000, enough to send.
  board(0).Report(3, 1, 0, 80000);
  EXPECT_EQ(board(0).Collect(1000, 1), (std::vector<Msg>{{kSetTimeout, 3, 330000}}));
  // 30000 more ticks is below the minimum extension: nothing is sent.
  board(0).Report(3, 1, 0, 110000);
  EXPECT_TRUE(board(0).Collect(150).empty());
  trdispatch_stop(td_);
}

TEST_F(TrdispatchTest, EachBoardIsExtendedByTheOldestOtherReport) {
  trdispatch_mcu* a = AddBoard(1);
  trdispatch_mcu* b = AddBoard(2);
  trdispatch_mcu_setup(a, 1000, 26000, 25000, 6000);
  trdispatch_mcu_setup(b, 1000, 26000, 25000, 6000);
  trdispatch_start(td_, 2);

  // A reports at 11 ms: B (newest report 1 ms) holds the oldest time, so B is measured
  // from A's report; A from B's, which does not move A's timeout.
  board(0).Report(1, 1, 0, 11000);
  EXPECT_EQ(board(1).Collect(1000, 1), (std::vector<Msg>{{kSetTimeout, 2, 36000}}));
  EXPECT_TRUE(board(0).Collect(100).empty());

  // B reports at 15 ms: now A holds the oldest time and gets B's report plus 25 ms.
  board(1).Report(2, 1, 0, 15000);
  EXPECT_EQ(board(0).Collect(1000, 1), (std::vector<Msg>{{kSetTimeout, 1, 40000}}));
  EXPECT_TRUE(board(1).Collect(100).empty());
  trdispatch_stop(td_);
}

TEST_F(TrdispatchTest, EarlierTimeoutIsSentToo) {
  trdispatch_mcu* a = AddBoard(5);
  trdispatch_mcu_setup(a, 1000, 900000, 250000, 60000);
  trdispatch_start(td_, 2);
  board(0).Report(5, 1, 0, 20000);
  EXPECT_EQ(board(0).Collect(1000, 1), (std::vector<Msg>{{kSetTimeout, 5, 270000}}));
  trdispatch_stop(td_);
}

TEST_F(TrdispatchTest, TriggerReachesEveryOtherBoardOnce) {
  std::vector<trdispatch_mcu*> e = {AddBoard(1), AddBoard(4), AddBoard(7)};
  for (trdispatch_mcu* tdm : e) trdispatch_mcu_setup(tdm, 1000, 1000 + 25000, 25000, 6000);
  trdispatch_start(td_, 2);
  board(1).Report(4, 0, 1, 9000);
  EXPECT_EQ(board(0).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 1, 2}}));
  EXPECT_EQ(board(2).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 7, 2}}));
  // Once triggered, the group ignores further reports, triggers and timeouts alike.
  board(0).Report(1, 0, 4, 9500);
  board(2).Report(7, 1, 0, 90000);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(board(i).Collect(150).empty()) << "board " << i;

  // A new start arms the group again.
  trdispatch_stop(td_);
  for (trdispatch_mcu* tdm : e) trdispatch_mcu_setup(tdm, 100000, 125000, 25000, 6000);
  trdispatch_start(td_, 3);
  board(0).Report(1, 0, 1, 101000);
  EXPECT_EQ(board(1).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 4, 3}}));
  EXPECT_EQ(board(2).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 7, 3}}));
  trdispatch_stop(td_);
}

TEST_F(TrdispatchTest, IgnoresForeignAndMalformedReports) {
  trdispatch_mcu* a = AddBoard(1);
  trdispatch_mcu* b = AddBoard(2);
  trdispatch_mcu_setup(a, 1000, 26000, 25000, 6000);
  trdispatch_mcu_setup(b, 1000, 26000, 25000, 6000);
  trdispatch_start(td_, 2);
  board(0).Report(2, 0, 1, 9000);                           // B's oid on A's link
  board(0).WriteRaw(Encode({kState, 1, 0, 1}));             // four values
  board(0).WriteRaw(Encode({kState, 1, 0, 1, 9000, 77}));   // six values
  EXPECT_TRUE(board(1).Collect(200).empty());
  // The group is still armed.
  board(0).Report(1, 0, 1, 9000);
  EXPECT_EQ(board(1).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 2, 2}}));
  trdispatch_stop(td_);
}

TEST_F(TrdispatchTest, StoppedOrEmptyGroupDoesNothing) {
  // Starting a group without entries arms nothing.
  trdispatch_start(td_, 2);
  trdispatch_mcu* a = AddBoard(1);
  trdispatch_mcu* b = AddBoard(2);
  trdispatch_mcu_setup(a, 1000, 26000, 25000, 6000);
  trdispatch_mcu_setup(b, 1000, 26000, 25000, 6000);
  board(0).Report(1, 0, 1, 9000);
  EXPECT_TRUE(board(1).Collect(150).empty());

  trdispatch_start(td_, 2);
  trdispatch_start(td_, 3);  // already armed: the reason stays 2
  trdispatch_stop(td_);
  trdispatch_stop(td_);
  board(0).Report(1, 0, 1, 9000);
  EXPECT_TRUE(board(1).Collect(150).empty());

  trdispatch_start(td_, 3);
  board(0).Report(1, 0, 1, 9000);
  EXPECT_EQ(board(1).Collect(1000, 1), (std::vector<Msg>{{kTrigger, 2, 3}}));
  trdispatch_stop(td_);
}

// Both boards report at once from their own background threads while the reactor side
// sets up, starts and stops the group: exactly one trigger is fanned out per start.
TEST_F(TrdispatchTest, ConcurrentReportsDispatchOneTrigger) {
  trdispatch_mcu* a = AddBoard(1);
  trdispatch_mcu* b = AddBoard(2);
  for (int round = 0; round < 5; round++) {
    trdispatch_mcu_setup(a, 1000, 26000, 25000, 6000);
    trdispatch_mcu_setup(b, 1000, 26000, 25000, 6000);
    trdispatch_start(td_, 2);
    board(0).Report(1, 0, 1, 2000);
    board(1).Report(2, 0, 1, 2000);
    const auto ma = board(0).Collect(200);
    const auto mb = board(1).Collect(200);
    EXPECT_EQ(ma.size() + mb.size(), 1u) << "round " << round;
    trdispatch_stop(td_);
  }
}

}  // namespace
}  // namespace zelto::chelper

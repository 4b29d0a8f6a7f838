#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/test_log.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

struct Sent {
  uint32_t tag;
  uint64_t min_clock, req_clock;
  int batch;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{tag " << s.tag << ", min " << s.min_clock << ", req " << s.req_clock << ", batch "
            << s.batch << "}";
}

std::vector<Sent> sent(const CapturingSink& sink) {
  std::vector<Sent> out;
  for (const CapturedMessage& m : sink.messages()) {
    out.push_back({CapturingSink::decode(m)[0], m.min_clock, m.req_clock, m.batch});
  }
  return out;
}

void queue(syncemitter* se, uint32_t tag, uint64_t clock) {
  const uint32_t words[2] = {tag, 0};
  syncemitter_queue_msg(se, clock, words, 2);
}

TEST(SteppersyncMerge, ClockOrderAndMoveQueueSlots) {
  CapturingSink sink;
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersync* ss = steppersyncmgr_alloc_steppersync(ssm);
  syncemitter* a = steppersync_alloc_syncemitter(ss, "a", 0);
  syncemitter* b = steppersync_alloc_syncemitter(ss, "b", 0);
  steppersync_setup_movequeue(ss, &sink, 2);
  steppersync_set_time(ss, 0.0, 1e6);
  EXPECT_EQ(syncemitter_get_stepcompress(a), nullptr);
  EXPECT_EQ(syncemitter_get_stepper_kinematics(a), nullptr);

  queue(a, 1, 100);
  queue(a, 2, 300);
  queue(a, 3, 2000000);  // beyond the first flush clock
  queue(b, 4, 0);        // no slot: sent at once
  queue(b, 5, 100);
  queue(b, 6, 200);
  // A message without a slot is sent even when due after the flush clock.
  queue_message* dir = message_alloc();
  dir->min_clock = 0;
  dir->req_clock = 1500000;
  dir->msg[0] = 7;
  dir->len = 1;
  list_add_tail(&dir->node, &b->msg_queue);
  queue(b, 8, 0x7fffffffffffffffull);  // never sent

  ASSERT_EQ(steppersyncmgr_gen_steps(ssm, 1.0, 1.0, 0.0), nullptr);
  // Equal clocks: the emitter created first goes first. With two slots, the third
  // slot-taking message waits for the earliest release (100).
  const std::vector<Sent> want1 = {
      {4, 0, 0, 0}, {1, 0, 100, 0}, {5, 0, 100, 0}, {6, 100, 200, 0}, {2, 100, 300, 0}, {7, 200, 1500000, 0}};
  EXPECT_EQ(sent(sink), want1);

  ASSERT_EQ(steppersyncmgr_gen_steps(ssm, 3.0, 3.0, 0.0), nullptr);
  auto all = sent(sink);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[6], (Sent{3, 200, 2000000, 1}));
  EXPECT_EQ(sink.batches(), 2);
  EXPECT_FALSE(list_empty(&b->msg_queue));  // the never-clock message stays

  // A new move queue releases the old command queue.
  steppersync_setup_movequeue(ss, &sink, 4);
  EXPECT_EQ(sink.freed_queues(), 1);
  steppersyncmgr_free(ssm);
  EXPECT_EQ(sink.freed_queues(), 2);
  steppersyncmgr_free(nullptr);
}

struct Stepper {
  syncemitter* se;
  stepper_kinematics* sk;
};

Stepper add_stepper(steppersync* ss, const char* name, trapq* tq, uint32_t oid) {
  Stepper s{steppersync_alloc_syncemitter(ss, name, 1), cartesian_stepper_alloc('x')};
  stepcompress_fill(syncemitter_get_stepcompress(s.se), oid, 25, 10, 11);
  itersolve_set_trapq(s.sk, tq, 0.01);
  itersolve_set_position(s.sk, 0, 0, 0);
  syncemitter_set_stepper_kinematics(s.se, s.sk);
  return s;
}

TEST(SteppersyncThreads, NamesAreCutTo15Characters) {
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersync* ss = steppersyncmgr_alloc_steppersync(ssm);
  syncemitter* se = steppersync_alloc_syncemitter(ss, "stepper_extruder_two", 1);
  ASSERT_NE(se, nullptr);
  EXPECT_STREQ(se->name, "stepper_extrude");
  char name[32] = {};
  // The thread names itself when it starts; wait for that.
  for (int i = 0; i < 1000 && std::string(name) != "stepper_extrude"; i++) {
    ASSERT_EQ(pthread_getname_np(se->tid.native_handle(), name, sizeof(name)), 0);
    if (std::string(name) != "stepper_extrude") usleep(1000);
  }
  EXPECT_STREQ(name, "stepper_extrude");
  steppersyncmgr_free(ssm);
}

// Six steppers on two microcontrollers, each on its own queue, flushed four times a
// second; every stepper's decoded steps end at its commanded position, whether the
// shares go to the emitters' threads or every flush runs on the calling thread.
class SteppersyncFlushes : public ::testing::TestWithParam<double> {};

TEST_P(SteppersyncFlushes, GenerationMatchesEachStepper) {
  constexpr int kSteppers = 6;
  CapturingSink sink;
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersyncmgr_set_inline_flush(ssm, GetParam());
  steppersync* ss[2] = {steppersyncmgr_alloc_steppersync(ssm), steppersyncmgr_alloc_steppersync(ssm)};
  trapq* tqs[kSteppers];
  Stepper st[kSteppers];
  for (int i = 0; i < kSteppers; i++) {
    tqs[i] = trapq_alloc();
    st[i] = add_stepper(ss[i % 2], ("stepper" + std::to_string(i)).c_str(), tqs[i], static_cast<uint32_t>(i));
    // Back and forth, i + 1 mm each way.
    double t = 1.0;
    for (int k = 0; k < 8; k++) {
      const double d = i + 1.0;
      const double ta = std::sqrt(d / 2000.0);
      const double dir = k % 2 ? -1.0 : 1.0;
      trapq_append(tqs[i], t, ta, 0, ta, k % 2 ? d : 0.0, 0, 0, dir, 0, 0, 0, 2000 * ta, 2000);
      t += 2 * ta + 0.01;
    }
  }
  for (steppersync* s : ss) {
    steppersync_setup_movequeue(s, &sink, 64);
    steppersync_set_time(s, 0.0, 16e6);
  }
  for (double t = 1.0; t < 4.0; t += 0.25) {
    ASSERT_EQ(steppersyncmgr_gen_steps(ssm, t - 0.1, t, t - 2.0), nullptr);
  }
  ASSERT_EQ(steppersyncmgr_gen_steps(ssm, 10.0, 10.0, 0.0), nullptr);
  for (int i = 0; i < kSteppers; i++) {
    testing::StepDecoder dec({10, 11, 12}, static_cast<uint32_t>(i));
    uint64_t last_req = 0;
    for (const CapturedMessage& m : sink.messages()) {
      ASSERT_TRUE(dec.feed(CapturingSink::decode(m))) << dec.error();
      if (m.queue == i % 2 && m.min_clock) {
        EXPECT_GE(m.req_clock, last_req);
        last_req = m.req_clock;
      }
    }
    EXPECT_EQ(dec.steps().size(), static_cast<size_t>(8 * 100 * (i + 1))) << i;
    EXPECT_EQ(dec.position(), 0) << i;
    EXPECT_NEAR(itersolve_get_commanded_pos(st[i].sk), 0.0, 1e-9);
  }
  steppersyncmgr_free(ssm);
  for (int i = 0; i < kSteppers; i++) {
    std::free(st[i].sk);
    trapq_free(tqs[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(HandedOffOrInline, SteppersyncFlushes, ::testing::Values(0.0, 1e9));

TEST(SteppersyncThreads, RepeatedHandOffs) {
  // Many flushes in a row with little work: the hand-off and collection must neither
  // lose a wake-up nor read a result before the thread has stored it.
  CapturingSink sink;
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersyncmgr_set_inline_flush(ssm, 0.0);  // every small flush handed off
  steppersync* ss = steppersyncmgr_alloc_steppersync(ssm);
  trapq* tq = trapq_alloc();
  std::vector<Stepper> st;
  for (int i = 0; i < 6; i++) st.push_back(add_stepper(ss, ("s" + std::to_string(i)).c_str(), tq, static_cast<uint32_t>(i)));
  steppersync_setup_movequeue(ss, &sink, 8);
  steppersync_set_time(ss, 0.0, 1e6);
  trapq_append(tq, 1.0, 0.01, 0.0, 0.01, 0, 0, 0, 1, 0, 0, 0, 1.0, 100.0);
  for (int i = 0; i < 2000; i++) {
    const double t = 0.001 * i;
    ASSERT_EQ(steppersyncmgr_gen_steps(ssm, t, t, t - 1.0), nullptr);
  }
  for (const Stepper& s : st) EXPECT_NEAR(itersolve_get_commanded_pos(s.sk), 0.01, 1e-9);
  steppersyncmgr_free(ssm);
  for (const Stepper& s : st) std::free(s.sk);
  trapq_free(tq);
}

TEST(SteppersyncThreads, FailureStopsMergingForThatAndLaterMicrocontrollers) {
  LogCapture log;
  CapturingSink sink;
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersyncmgr_set_inline_flush(ssm, 0.0);  // the failure comes back from a thread
  steppersync* ss0 = steppersyncmgr_alloc_steppersync(ssm);
  steppersync* ss1 = steppersyncmgr_alloc_steppersync(ssm);
  steppersync* ss2 = steppersyncmgr_alloc_steppersync(ssm);
  trapq* tq = trapq_alloc();
  Stepper good0 = add_stepper(ss0, "good0", tq, 0);
  Stepper bad = add_stepper(ss1, "bad", tq, 1);
  Stepper good2 = add_stepper(ss2, "good2", tq, 2);
  for (steppersync* s : {ss0, ss1, ss2}) {
    steppersync_setup_movequeue(s, &sink, 16);
    steppersync_set_time(s, 0.0, 1e6);
  }
  trapq_append(tq, 1.0, 0.1, 0.0, 0.1, 0, 0, 0, 1, 0, 0, 0, 10.0, 100.0);
  // Steps of the bad stepper land before its last step clock: the compressor refuses.
  ASSERT_EQ(stepcompress_reset(syncemitter_get_stepcompress(bad.se), 1500000), 0);

  EXPECT_EQ(steppersyncmgr_gen_steps(ssm, 2.0, 2.0, 0.0), bad.se);
  std::vector<int> queues;
  for (const CapturedMessage& m : sink.messages()) queues.push_back(m.queue);
  // The first microcontroller was merged before the failure was found; the others
  // keep their messages.
  EXPECT_FALSE(queues.empty());
  for (int q : queues) EXPECT_EQ(q, 0);
  EXPECT_FALSE(list_empty(&good2.se->msg_queue));
  bool logged = false;
  for (const std::string& l : log.take()) logged |= l == "Error in syncemitter 'bad' step generation";
  EXPECT_TRUE(logged);

  steppersyncmgr_free(ssm);
  for (Stepper s : {good0, bad, good2}) std::free(s.sk);
  trapq_free(tq);
}

}  // namespace
}  // namespace zelto::chelper

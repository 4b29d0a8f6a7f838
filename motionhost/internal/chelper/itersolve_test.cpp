#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

constexpr testing::StepTags kTags{10, 11, 12};

// A stepper that follows x + y but counts only X motion as its own: Y-only moves are
// inactive for it, so only the activity windows make them produce steps.
double x_plus_y(stepper_kinematics*, move* m, double t) {
  const coord c = move_get_coord(m, t);
  return c.x + c.y;
}

struct ItersolveTest : ::testing::Test {
  trapq* tq = trapq_alloc();
  list_head msgs;
  stepcompress* sc;
  stepper_kinematics* sk = nullptr;
  ItersolveTest() {
    list_init(&msgs);
    sc = stepcompress_alloc(&msgs);
    stepcompress_fill(sc, 0, 16, 10, 11);
    stepcompress_set_time(sc, 0.0, 1e6);
  }
  ~ItersolveTest() override {
    stepcompress_free(sc);
    message_queue_free(&msgs);
    std::free(sk);
    trapq_free(tq);
  }
  void attach(stepper_kinematics* k, double x = 0, double y = 0, double z = 0) {
    sk = k;
    itersolve_set_trapq(sk, tq, 0.01);
    itersolve_set_position(sk, x, y, z);
  }
  // Decoded steps of everything emitted so far.
  std::vector<testing::DecodedStep> steps() {
    EXPECT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
    testing::StepDecoder dec(kTags, 0);
    for (list_node* n = msgs.root.next; n != &msgs.root; n = n->next) {
      const queue_message* qm = message_from_node(n);
      std::vector<uint32_t> w;
      const uint8_t* p = qm->msg;
      uint32_t v;
      while (p < qm->msg + qm->len && decode_int(&p, qm->msg + qm->len, &v)) w.push_back(v);
      EXPECT_TRUE(dec.feed(w)) << dec.error();
    }
    return dec.steps();
  }
  // A rest-to-rest move of `dist` along (rx, ry) starting at t.
  void move_xy(double t, double x, double y, double rx, double ry, double dist) {
    const double a = 1000.0;
    const double ta = std::sqrt(dist / a);
    trapq_append(tq, t, ta, 0.0, ta, x, y, 0, rx, ry, 0, 0.0, a * ta, a);
  }
};

TEST_F(ItersolveTest, StepsOfOneMoveAndRepeatedFlush) {
  attach(cartesian_stepper_alloc('x'));
  move_xy(1.0, 0, 0, 1, 0, 1.0);  // 100 steps
  trapq_check_sentinels(tq);
  ASSERT_EQ(itersolve_generate_steps(sk, sc, 3.0), 0);
  EXPECT_DOUBLE_EQ(sk->commanded_pos, 1.0);
  EXPECT_EQ(sk->last_flush_time, 3.0);
  EXPECT_NEAR(sk->last_move_time, 1.0 + 2.0 * std::sqrt(0.001), 1e-12);  // end of the move
  const auto first = steps();
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.back().position, 100);
  // Same flush time again: nothing new.
  ASSERT_EQ(itersolve_generate_steps(sk, sc, 3.0), 0);
  EXPECT_EQ(steps().size(), 100u);
}

TEST_F(ItersolveTest, MoveWithoutTravelMakesNoSteps) {
  attach(cartesian_stepper_alloc('x'), 5.0, 0.0, 0.0);
  move_xy(1.0, 5.0, 0, 0, 1, 2.0);  // along Y only
  trapq_check_sentinels(tq);
  ASSERT_EQ(itersolve_generate_steps(sk, sc, 5.0), 0);
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(sk->commanded_pos, 5.0);
  EXPECT_EQ(itersolve_check_active(sk, 5.0), 0.0);
}

TEST_F(ItersolveTest, ReversalWithinTheQueueFollowsTheMotion) {
  attach(corexy_stepper_alloc('-'));
  move_xy(1.0, 0, 0, 1, 0, 0.5);    // x - y rises by 0.5
  move_xy(1.1, 0.5, 0, 0, 1, 0.8);  // then falls by 0.8
  trapq_check_sentinels(tq);
  ASSERT_EQ(itersolve_generate_steps(sk, sc, 4.0), 0);
  const auto s = steps();
  ASSERT_EQ(s.size(), 50u + 80u);
  EXPECT_EQ(s[49].dir, 1);
  EXPECT_EQ(s[50].dir, 0);
  EXPECT_EQ(s.back().position, -30);
  EXPECT_NEAR(sk->commanded_pos, -0.3, 1e-9);
}

TEST_F(ItersolveTest, ActivityWindows) {
  // x + y on a stepper active on X only; rest-to-rest moves of 1000 mm/s^2.
  const double t_x = 2.0 * std::sqrt(0.1 / 1000.0);  // an X move of 0.1 mm (10 steps)
  const double t_y = 2.0 * std::sqrt(0.2 / 1000.0);  // a Y move of 0.2 mm (20 steps)
  struct Case {
    const char* name;
    bool y_first;
    double pre, post;
    size_t want_steps;
  } cases[] = {
      {"active moves only", false, 0.0, 0.0, 10},
      // The Y move starts inside the post window and is generated to the window's end:
      // 10 ms into it the stepper is 0.05 mm further, 5 steps.
      {"post window covering part", false, 0.0, 0.01, 15},
      {"post window covering all", false, 0.0, 0.1, 30},
      // The Y move lies within the pre window of the X move after it.
      {"pre window", true, 0.1, 0.0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trapq* q = trapq_alloc();
    list_head m;
    list_init(&m);
    stepcompress* s2 = stepcompress_alloc(&m);
    stepcompress_fill(s2, 0, 16, 10, 11);
    stepcompress_set_time(s2, 0.0, 1e6);
    stepper_kinematics* rec = cartesian_stepper_alloc('x');
    rec->calc_position_cb = x_plus_y;
    rec->gen_steps_pre_active = c.pre;
    rec->gen_steps_post_active = c.post;
    itersolve_set_trapq(rec, q, 0.01);
    itersolve_set_position(rec, 0, 0, 0);
    if (c.y_first) {
      trapq_append(q, 1.0, t_y / 2, 0, t_y / 2, 0, 0, 0, 0, 1, 0, 0, 1000 * t_y / 2, 1000);
      trapq_append(q, 1.0 + t_y, t_x / 2, 0, t_x / 2, 0, 0.2, 0, 1, 0, 0, 0, 1000 * t_x / 2, 1000);
    } else {
      trapq_append(q, 1.0, t_x / 2, 0, t_x / 2, 0, 0, 0, 1, 0, 0, 0, 1000 * t_x / 2, 1000);
      trapq_append(q, 1.0 + t_x, t_y / 2, 0, t_y / 2, 0.1, 0, 0, 0, 1, 0, 0, 1000 * t_y / 2, 1000);
    }
    trapq_check_sentinels(q);
    for (double t = 0.5; t < 4.0; t += 0.25) ASSERT_EQ(itersolve_generate_steps(rec, s2, t), 0);
    ASSERT_EQ(stepcompress_flush(s2, UINT64_MAX), 0);
    testing::StepDecoder dec(kTags, 0);
    for (list_node* n = m.root.next; n != &m.root; n = n->next) {
      const queue_message* qm = message_from_node(n);
      std::vector<uint32_t> w;
      const uint8_t* p = qm->msg;
      uint32_t v;
      while (p < qm->msg + qm->len && decode_int(&p, qm->msg + qm->len, &v)) w.push_back(v);
      ASSERT_TRUE(dec.feed(w)) << dec.error();
    }
    EXPECT_EQ(dec.steps().size(), c.want_steps);
    stepcompress_free(s2);
    message_queue_free(&m);
    std::free(rec);
    trapq_free(q);
  }
}

TEST(ItersolveAxes, ActiveAxisLetters) {
  stepper_kinematics* sk = corexz_stepper_alloc('+');
  struct Case {
    char axis;
    int want;
  } cases[] = {{'x', 1}, {'y', 0}, {'z', 1}, {'w', 0}, {'{', 0}, {'X', 0}};
  for (const Case& c : cases) EXPECT_EQ(itersolve_is_active_axis(sk, c.axis), c.want) << c.axis;
  std::free(sk);
}

TEST(Allocators, UnknownLettersGiveNoRecord) {
  EXPECT_EQ(cartesian_stepper_alloc('e'), nullptr);
  EXPECT_EQ(corexy_stepper_alloc('x'), nullptr);
  EXPECT_EQ(corexz_stepper_alloc(0), nullptr);
  struct Case {
    stepper_kinematics* sk;
    int32_t flags;
    double at_123;  // position at (1, 2, 3)
  } cases[] = {
      {cartesian_stepper_alloc('x'), AF_X, 1.0}, {cartesian_stepper_alloc('y'), AF_Y, 2.0},
      {cartesian_stepper_alloc('z'), AF_Z, 3.0}, {corexy_stepper_alloc('+'), AF_X | AF_Y, 3.0},
      {corexy_stepper_alloc('-'), AF_X | AF_Y, -1.0}, {corexz_stepper_alloc('+'), AF_X | AF_Z, 4.0},
      {corexz_stepper_alloc('-'), AF_X | AF_Z, -2.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sk->active_flags, c.flags);
    EXPECT_EQ(itersolve_calc_position_from_coord(c.sk, 1, 2, 3), c.at_123);
    EXPECT_EQ(c.sk->post_cb, nullptr);
    std::free(c.sk);
  }
}

TEST_F(ItersolveTest, PositionAtTimes) {
  attach(cartesian_stepper_alloc('x'), 0, 0, 0);
  // Without a queue the commanded position is the answer.
  itersolve_set_trapq(sk, nullptr, 0.01);
  sk->commanded_pos = 7.0;
  EXPECT_EQ(itersolve_calc_position_at(sk, 2.0), 7.0);
  EXPECT_EQ(itersolve_check_active(sk, 2.0), 0.0);
  EXPECT_EQ(itersolve_generate_steps(sk, sc, 2.0), 0);
  EXPECT_EQ(sk->last_flush_time, 2.0);  // advanced even without a queue
  sk->last_flush_time = 0.0;
  itersolve_set_trapq(sk, tq, 0.01);
  EXPECT_EQ(itersolve_get_trapq(sk), tq);

  trapq_append(tq, 1.0, 0.0, 1.0, 0.0, 0, 0, 0, 1, 0, 0, 0, 10.0, 0);   // 0 -> 10
  trapq_append(tq, 2.0, 0.0, 1.0, 0.0, 20, 0, 0, 1, 0, 0, 0, 10.0, 0);  // jumps to 20 -> 30
  EXPECT_EQ(itersolve_calc_position_at(sk, 1.5), 5.0);
  EXPECT_EQ(itersolve_calc_position_at(sk, 2.0), 10.0);  // the earlier move at its end
  EXPECT_EQ(itersolve_calc_position_at(sk, 2.5), 25.0);
  EXPECT_EQ(itersolve_check_active(sk, 5.0), 1.0);
  itersolve_update_position(sk, 2.5);
  EXPECT_EQ(sk->commanded_pos, 25.0);
  EXPECT_EQ(sk->last_flush_time, 2.5);
  EXPECT_EQ(itersolve_check_active(sk, 5.0), 2.0);
}

}  // namespace
}  // namespace zelto::chelper

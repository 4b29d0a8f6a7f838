#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_shaper.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

struct ShaperTest : ::testing::Test {
  trapq* tq = trapq_alloc();
  stepper_kinematics* orig = corexy_stepper_alloc('+');
  stepper_kinematics* sk = input_shaper_alloc();
  input_shaper* is = reinterpret_cast<input_shaper*>(sk);
  ShaperTest() {
    EXPECT_EQ(input_shaper_set_sk(sk, orig), 0);
    itersolve_set_trapq(sk, tq, 0.0125);
    itersolve_set_trapq(orig, tq, 0.0125);
    // Constant acceleration along X from rest at t = 1, then cruise.
    trapq_append(tq, 1.0, 1.0, 2.0, 0.0, 0, 0, 0, 1, 0, 0, 0.0, 100.0, 100.0);
    trapq_check_sentinels(tq);
  }
  ~ShaperTest() override {
    std::free(sk);
    std::free(orig);
    trapq_free(tq);
  }
  int set(char axis, std::vector<double> a, std::vector<double> t) {
    return input_shaper_set_shaper_params(sk, axis, static_cast<int>(a.size()), a.data(), t.data());
  }
  double x_at(double print_time) { return 50.0 * (print_time - 1.0) * (print_time - 1.0); }
};

TEST_F(ShaperTest, SinglePulseIsUnshaped) {
  ASSERT_EQ(set('x', {0.3}, {0.02}), 0);
  EXPECT_EQ(is->sp[0].num_pulses, 1);
  EXPECT_EQ(is->sp[0].pulses[0].t, 0.0);
  EXPECT_EQ(is->sp[0].pulses[0].a, 1.0);
  for (double t : {0.5, 1.0, 1.3, 2.0, 2.7}) {
    EXPECT_DOUBLE_EQ(itersolve_calc_position_at(sk, t), itersolve_calc_position_at(orig, t)) << t;
  }
}

TEST_F(ShaperTest, PulsesAreReversedNormalisedAndCentred) {
  ASSERT_EQ(set('x', {1.0, 1.0}, {0.0, 0.01}), 0);
  const shaper_pulses& sp = is->sp[0];
  ASSERT_EQ(sp.num_pulses, 2);
  EXPECT_DOUBLE_EQ(sp.pulses[0].t, -0.005);
  EXPECT_DOUBLE_EQ(sp.pulses[1].t, 0.005);
  EXPECT_DOUBLE_EQ(sp.pulses[0].a, 0.5);
  EXPECT_EQ(sp.p_ind, 1);
  EXPECT_DOUBLE_EQ(sk->gen_steps_pre_active, 0.005);
  EXPECT_DOUBLE_EQ(sk->gen_steps_post_active, 0.005);
  // The shaped X is the mean of X 5 ms before and after, including across the start
  // of the move and the accel/cruise boundary.
  for (double t : {0.997, 1.002, 1.5, 1.998, 2.003, 2.5}) {
    const double want = 0.5 * (itersolve_calc_position_at(orig, t - 0.005) +
                               itersolve_calc_position_at(orig, t + 0.005));
    EXPECT_NEAR(itersolve_calc_position_at(sk, t), want, 1e-9) << t;
  }
  EXPECT_NEAR(itersolve_calc_position_at(sk, 1.5), x_at(1.495) / 2 + x_at(1.505) / 2, 1e-9);
}

TEST_F(ShaperTest, InvalidParametersAndUnmovedAxes) {
  ASSERT_EQ(set('x', {1.0, 2.0, 1.0}, {0.0, 0.01, 0.02}), 0);
  // Not increasing: refused, the previous pulses stay.
  EXPECT_EQ(set('x', {1.0, 1.0}, {0.01, 0.01}), -1);
  EXPECT_EQ(is->sp[0].num_pulses, 3);
  // Amplitudes that sum to zero cannot be normalised.
  EXPECT_EQ(set('x', {1.0, -1.0}, {0.0, 0.01}), -1);
  EXPECT_EQ(is->sp[0].num_pulses, 3);
  // Eleven pulses switch shaping off.
  std::vector<double> a(11, 1.0), t;
  for (int i = 0; i < 11; i++) t.push_back(0.001 * i);
  EXPECT_EQ(set('x', a, t), -1);
  EXPECT_EQ(is->sp[0].num_pulses, 0);
  EXPECT_EQ(sk->gen_steps_pre_active, 0.0);
  EXPECT_EQ(set('w', {1.0}, {0.0}), -1);
  // The wrapped corexy stepper does not move with Z: nothing changes.
  EXPECT_EQ(set('z', {1.0, 1.0}, {0.0, 0.01}), 0);
  EXPECT_EQ(is->sp[2].num_pulses, 0);
  // No pulses: off again, without error.
  EXPECT_EQ(set('x', {}, {}), 0);
  EXPECT_EQ(is->sp[0].num_pulses, 0);
}

TEST_F(ShaperTest, BindingChoosesThePositionFunction) {
  stepper_kinematics* none = cartesian_stepper_alloc('x');
  none->active_flags = 0;
  stepper_kinematics* w = input_shaper_alloc();
  EXPECT_EQ(input_shaper_set_sk(w, none), -1);
  // A one-axis record: shaping Y on an X stepper is accepted and ignored.
  none->active_flags = AF_X;
  none->commanded_pos = 4.0;
  ASSERT_EQ(input_shaper_set_sk(w, none), 0);
  EXPECT_EQ(w->commanded_pos, 4.0);
  EXPECT_EQ(w->post_cb, nullptr);
  std::vector<double> a{1.0, 1.0}, t{0.0, 0.01};
  EXPECT_EQ(input_shaper_set_shaper_params(w, 'y', 2, a.data(), t.data()), 0);
  EXPECT_EQ(reinterpret_cast<input_shaper*>(w)->sp[1].num_pulses, 0);
  EXPECT_EQ(itersolve_calc_position_from_coord(w, 3, 4, 5), 3.0);
  // The wrapped record gains an axis: the wrapper follows after an update.
  none->active_flags = AF_X | AF_Y;
  input_shaper_update_sk(w);
  EXPECT_EQ(w->active_flags, AF_X | AF_Y);
  std::free(w);
  std::free(none);
}

TEST_F(ShaperTest, PostCallbackRunsOnTheWrappedRecord) {
  // Angle-like normalisation on the wrapped record.
  orig->post_cb = [](stepper_kinematics* k) { k->commanded_pos = std::fmod(k->commanded_pos, 1.0); };
  ASSERT_EQ(input_shaper_set_sk(sk, orig), 0);
  ASSERT_NE(sk->post_cb, nullptr);
  sk->commanded_pos = 2.25;
  sk->post_cb(sk);
  EXPECT_EQ(sk->commanded_pos, 0.25);
  EXPECT_EQ(orig->commanded_pos, 0.25);
}

// X and Y with the very same pulses are shaped in one walk; each coordinate must come
// out as it does shaped alone, bit for bit: a corexy stepper's shaped position is then
// exactly the sum of the shaped X and Y of two cartesian steppers.
TEST(ShaperXYTest, SamePulsesOnXAndYShapeEachAxisAsAlone) {
  trapq* tq = trapq_alloc();
  // A diagonal move, a turn, and a move back along Y, so that pulses reach into
  // neighbouring segments.
  trapq_append(tq, 1.0, 0.05, 0.1, 0.05, 1, 2, 0, 0.6, 0.8, 0, 0.0, 80.0, 1600.0);
  trapq_append(tq, 1.2, 0.03, 0.0, 0.03, 7.4, 10.53, 0, -0.28, 0.96, 0, 0.0, 40.0, 1333.0);
  trapq_append(tq, 1.26, 0.1, 0.05, 0.1, 6.9, 12.2, 0, 0, -1, 0, 0.0, 30.0, 300.0);
  trapq_check_sentinels(tq);
  const double a[3] = {0.3, 0.5, 0.2}, t[3] = {0.0, 0.011, 0.023};
  auto wrap = [&](stepper_kinematics* orig) {
    stepper_kinematics* w = input_shaper_alloc();
    EXPECT_EQ(input_shaper_set_sk(w, orig), 0);
    for (char axis : {'x', 'y'}) EXPECT_EQ(input_shaper_set_shaper_params(w, axis, 3, a, t), 0);
    itersolve_set_trapq(w, tq, 0.0125);
    return w;
  };
  stepper_kinematics* bases[3] = {corexy_stepper_alloc('+'), cartesian_stepper_alloc('x'), cartesian_stepper_alloc('y')};
  stepper_kinematics* xy = wrap(bases[0]);
  stepper_kinematics* x = wrap(bases[1]);
  stepper_kinematics* y = wrap(bases[2]);
  ASSERT_TRUE(reinterpret_cast<input_shaper*>(xy)->xy_same_pulses);
  for (double pt = 0.98; pt < 1.55; pt += 0.0037) {
    EXPECT_EQ(itersolve_calc_position_at(xy, pt), itersolve_calc_position_at(x, pt) + itersolve_calc_position_at(y, pt))
        << pt;
  }
  for (stepper_kinematics* k : {xy, x, y, bases[0], bases[1], bases[2]}) std::free(k);
  trapq_free(tq);
}

}  // namespace
}  // namespace zelto::chelper

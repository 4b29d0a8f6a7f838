// The generic cartesian kernel through the step solver against its weighted sum, and
// the axes it reports active for each set of weights.
#include <gtest/gtest.h>

#include <cstdlib>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_generic.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"

namespace zelto::kinematics::generic_cartesian {
namespace {

using namespace zelto::chelper;

// The direction of each segment is a unit vector, so the weighted sum changes at a known rate per
// unit travelled: for corexy_minus 1 * 0.6 + -1 * -0.8 = 1.4, for half_weights 0.5 * 0.8 + 0.5 *
// 0.6 = 0.7.
TEST(GenericCartesianKernel, StepsLieOnTheWeightedSumsHalfStepCrossings) {
  struct Case {
    const char* name;
    double a[3];
    testing::Segment seg;
  };
  const Case cases[] = {
      {"plain_x", {1, 0, 0}, {0.5, {10, 0, 0}, {1, 0, 0}, 80}},
      {"corexy_minus", {1, -1, 0}, {0.5, {0, 50, 0}, {0.6, -0.8, 0}, 90}},
      {"half_weights", {0.5, 0.5, 0}, {0.5, {-20, 30, 0}, {0.8, 0.6, 0}, 120}},
      {"corexz_with_z", {1, 0, -1}, {0.5, {5, 5, 20}, {0.48, 0.6, -0.64}, 60}},
      {"reversed_z", {0, 0, -2}, {0.5, {0, 0, 40}, {0, 0, -1}, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sum = [&](double x, double y, double z) { return c.a[0] * x + c.a[1] * y + c.a[2] * z; };
    stepper_kinematics* sk = generic_cartesian_stepper_alloc(c.a[0], c.a[1], c.a[2]);
    ASSERT_NE(sk, nullptr);
    const auto r = testing::CheckKernel(sk, c.seg, sum, 0.0125, 16);
    // The kernel is released before the assertions on the result, since a failing ASSERT leaves
    // the test at once.
    std::free(sk);
    ASSERT_EQ(r.error, "");
    // Guards against a case that passes without motion, and ensures that steps.back() below has an
    // element. The count is signed, hence the absolute value.
    ASSERT_GT(std::llabs(r.want_steps), 10);
    ASSERT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    EXPECT_EQ(r.steps.back().position, r.want_steps);
    EXPECT_LE(r.worst_ticks, 17.0);
  }
}

// The same weights through the pointer: the solver's general path, which the kernel's
// closed-form dispatch must agree with step for step.
double ThroughPointer(stepper_kinematics* sk, move* m, double move_time) {
  return generic_cartesian_stepper_calc_position(sk, m, move_time);
}

// Both kernels get the same weights and segment; only the callback differs. The sum starts at -10
// - 60 + 5 = -65 and changes by 0.24 - 1.2 - 0.64 = -1.6 per unit travelled.
TEST(GenericCartesianKernel, ClosedFormDispatchAgreesWithTheGeneralSolver) {
  const testing::Segment seg{0.5, {-20, 30, 5}, {0.48, 0.6, -0.64}, 120};
  const auto sum = [](double x, double y, double z) { return 0.5 * x - 2 * y + z; };
  stepper_kinematics* fast = generic_cartesian_stepper_alloc(0.5, -2, 1);
  stepper_kinematics* general = generic_cartesian_stepper_alloc(0.5, -2, 1);
  ASSERT_TRUE(fast && general);
  general->calc_position_cb = ThroughPointer;
  const auto a = testing::CheckKernel(fast, seg, sum, 0.0125, 16);
  const auto b = testing::CheckKernel(general, seg, sum, 0.0125, 16);
  std::free(fast);
  std::free(general);
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(a.steps.size(), b.steps.size());
  ASSERT_GT(a.steps.size(), 100u);
  for (std::size_t i = 0; i < a.steps.size(); ++i) {
    EXPECT_EQ(a.steps[i].position, b.steps[i].position) << i;
    // Positions must match exactly, but clocks may differ a little. The casts to a signed type
    // keep the difference meaningful when the first clock is the smaller one.
    EXPECT_LE(std::llabs(static_cast<long long>(a.steps[i].clock) - static_cast<long long>(b.steps[i].clock)), 32)
        << i;
  }
  EXPECT_DOUBLE_EQ(a.end_commanded, b.end_commanded);
}

// One kernel is reused through all the cases, so flags left over from earlier weights would show:
// Z alone follows X with Y, and zero weights must clear everything.
TEST(GenericCartesianKernel, ActiveAxesFollowTheWeights) {
  struct Case {
    double a[3];
    int flags;
  };
  const Case cases[] = {{{1, 0, 0}, AF_X}, {{1, -1, 0}, AF_X | AF_Y}, {{0, 0, 2}, AF_Z}, {{0, 0, 0}, 0}};
  stepper_kinematics* sk = generic_cartesian_stepper_alloc(0, 1, 0);
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->active_flags, AF_Y);
  for (const auto& c : cases) {
    generic_cartesian_stepper_set_coeffs(sk, c.a[0], c.a[1], c.a[2]);
    EXPECT_EQ(sk->active_flags, c.flags) << c.a[0] << " " << c.a[1] << " " << c.a[2];
  }
  // Setting weights after the all-zero case also shows that the kernel recovers from it. The
  // expected sum is 55.
  generic_cartesian_stepper_set_coeffs(sk, 0.5, -2, 3);
  EXPECT_DOUBLE_EQ(itersolve_calc_position_from_coord(sk, 10, 20, 30), 5 - 40 + 90);
  std::free(sk);
}

}  // namespace
}  // namespace zelto::kinematics::generic_cartesian

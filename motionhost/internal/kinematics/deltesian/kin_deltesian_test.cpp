// The deltesian carriage kernel through the step solver against the closed-form
// carriage height.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "motionhost/internal/chelper/kin_deltesian.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"

namespace zelto::kinematics::deltesian {
namespace {

using namespace zelto::chelper;

TEST(DeltesianKernel, StepsLieOnTheClosedFormHalfStepCrossings) {
  constexpr double kArm = 200.0;
  struct Case {
    const char* name;
    double arm_x;
    testing::Segment seg;
  };
  const Case cases[] = {
      // Toward the left column: the left carriage climbs ever faster.
      {"toward_column", -100.0, {0.5, {20, 0, 10}, {-1, 0, 0}, 90}},
      // Y does not move a carriage; X and Z together do.
      {"x_with_z", 100.0, {0.5, {-30, 5, 10}, {0.6, 0, 0.8}, 50}},
      {"z_only", 100.0, {0.5, {0, 0, 5}, {0, 0, -1}, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto height = [&](double x, double, double z) {
      return std::sqrt(kArm * kArm - (x - c.arm_x) * (x - c.arm_x)) + z;
    };
    stepper_kinematics* sk = deltesian_stepper_alloc(kArm * kArm, c.arm_x);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->active_flags, AF_X | AF_Z);
    const auto r = testing::CheckKernel(sk, c.seg, height, 0.0125, 16);
    std::free(sk);
    ASSERT_EQ(r.error, "");
    ASSERT_GT(std::llabs(r.want_steps), 10);
    ASSERT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    EXPECT_EQ(r.steps.back().position, r.want_steps);
    EXPECT_LE(r.worst_ticks, 17.0);
  }
}

}  // namespace
}  // namespace zelto::kinematics::deltesian

// The carriage wrapper through the step solver against the transformed closed form, and
// the active axes it reports for each transform.
#include <gtest/gtest.h>

#include <cstdlib>

#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_dual_carriage.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"

namespace zelto::chelper {
namespace {

struct Wrapped {
  stepper_kinematics* inner;
  stepper_kinematics* dc;
  Wrapped(stepper_kinematics* in) : inner(in), dc(dual_carriage_alloc()) { dual_carriage_set_sk(dc, inner); }
  ~Wrapped() {
    std::free(dc);
    std::free(inner);
  }
};

TEST(DualCarriageKernel, StepsFollowTheTransformedCarriagePosition) {
  struct Case {
    const char* name;
    char inner;  // 'x': cartesian X, '-' / '+': CoreXY
    double x_scale, x_offs;
    testing::Segment seg;
    testing::ClosedForm want;
  };
  const Case cases[] = {
      {"copy_with_offset", 'x', 1, 150, {0.5, {10, 0, 0}, {1, 0, 0}, 80}, [](double x, double, double) { return 150 + x; }},
      {"mirror", 'x', -1, 300, {0.5, {10, 0, 0}, {0.6, 0.8, 0}, 90}, [](double x, double, double) { return 300 - x; }},
      {"restore_ratio", 'x', -1.0 / 3, 400, {0.5, {-50, 0, 0}, {1, 0, 0}, 150},
       [](double x, double, double) { return 400 - x / 3; }},
      // A frozen CoreXY carriage still turns its motor with Y.
      {"inactive_corexy", '-', 0, 320, {0.5, {0, 10, 0}, {0.6, 0.8, 0}, 100},
       [](double, double y, double) { return 320 - y; }},
      {"corexy_plus_copy", '+', 1, -20, {0.5, {5, 5, 0}, {0.8, -0.6, 0}, 60},
       [](double x, double y, double) { return -20 + x + y; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wrapped w(c.inner == 'x' ? cartesian_stepper_alloc('x') : corexy_stepper_alloc(c.inner));
    ASSERT_NE(w.dc, nullptr);
    ASSERT_EQ(dual_carriage_set_transform(w.dc, 'x', c.x_scale, c.x_offs), 0);
    const auto r = testing::CheckKernel(w.dc, c.seg, c.want, 0.01, 16);
    ASSERT_EQ(r.error, "");
    ASSERT_GT(std::llabs(r.want_steps), 10);
    EXPECT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    EXPECT_EQ(r.steps.back().position, r.want_steps);
    EXPECT_LE(r.worst_ticks, 17.0);
  }
}

TEST(DualCarriageKernel, IsTransparentUntilATransformIsSet) {
  Wrapped w(corexy_stepper_alloc('-'));
  EXPECT_EQ(w.dc->active_flags, AF_X | AF_Y);
  EXPECT_DOUBLE_EQ(itersolve_calc_position_from_coord(w.dc, 30, 12, 5), 18.0);
}

TEST(DualCarriageKernel, ActiveAxesFollowTheScales) {
  Wrapped cart(cartesian_stepper_alloc('x'));
  Wrapped cxy(corexy_stepper_alloc('+'));
  // Freezing X leaves the cartesian carriage idle and the CoreXY one on Y alone.
  dual_carriage_set_transform(cart.dc, 'x', 0, 42);
  dual_carriage_set_transform(cxy.dc, 'x', 0, 42);
  EXPECT_EQ(cart.dc->active_flags, 0);
  EXPECT_EQ(cxy.dc->active_flags, AF_Y);
  EXPECT_DOUBLE_EQ(itersolve_calc_position_from_coord(cart.dc, 100, 7, 0), 42.0);
  // A non-zero scale gives an axis back only where the inner model moves with it.
  dual_carriage_set_transform(cart.dc, 'x', -1, 0);
  dual_carriage_set_transform(cart.dc, 'y', 2, 0);
  EXPECT_EQ(cart.dc->active_flags, AF_X);
  dual_carriage_set_transform(cxy.dc, 'x', 1, 0);
  EXPECT_EQ(cxy.dc->active_flags, AF_X | AF_Y);
  EXPECT_EQ(dual_carriage_set_transform(cart.dc, 'z', 1, 0), -1);
}

}  // namespace
}  // namespace zelto::chelper

// The polar kernels through the step solver against their closed forms: the arm's
// radius, and the bed's angle, which crosses the -X axis the short way, is brought back
// into [-pi, pi] afterwards and holds still on the centre.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_polar.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"

namespace zelto::kinematics::polar {
namespace {

using namespace zelto::chelper;
constexpr double kPi = std::numbers::pi;

double Deg(double d) { return d * kPi / 180; }

TEST(PolarKernel, TypesAndActiveAxes) {
  for (char type : {'a', 'r'}) {
    stepper_kinematics* sk = polar_stepper_alloc(type);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->active_flags, AF_X | AF_Y);
    EXPECT_EQ(sk->post_cb != nullptr, type == 'a');
    std::free(sk);
  }
  EXPECT_EQ(polar_stepper_alloc('z'), nullptr);
}

TEST(PolarKernel, ArmRadiusStepsLieOnTheClosedForm) {
  stepper_kinematics* sk = polar_stepper_alloc('r');
  // Outward from near the centre, and along a chord whose radius shrinks.
  const testing::Segment segs[] = {{0.5, {3, 4, 0}, {0.6, 0.8, 0}, 80}, {0.5, {100, -60, 0}, {0, 1, 0}, 55}};
  for (const auto& seg : segs) {
    const auto r = testing::CheckKernel(
        sk, seg, [](double x, double y, double) { return std::sqrt(x * x + y * y); }, 0.0125, 16);
    ASSERT_EQ(r.error, "");
    ASSERT_GT(std::llabs(r.want_steps), 10);
    EXPECT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    EXPECT_LE(r.worst_ticks, 17.0);
  }
  std::free(sk);
}

TEST(PolarKernel, BedCrossesTheMinusXAxisTheShortWay) {
  constexpr double kStep = 2 * kPi / 16000;
  stepper_kinematics* sk = polar_stepper_alloc('a');
  // A chord at radius 100 from 179 degrees to -179 degrees.
  const double x0 = 100 * std::cos(Deg(179)), y0 = 100 * std::sin(Deg(179));
  const double len = 2 * 100 * std::sin(Deg(1));
  const testing::Segment seg{0.5, {x0, y0, 0}, {0, -1, 0}, len, 200.0};
  // The angle unwrapped past +pi, as the bed turns.
  const auto unwrapped = [](double x, double y, double) {
    const double a = std::atan2(y, x);
    return a < 0 ? a + 2 * kPi : a;
  };
  const auto r = testing::CheckKernel(sk, seg, unwrapped, kStep, 16);
  std::free(sk);
  ASSERT_EQ(r.error, "");
  // About 2 degrees forward, not 358 back.
  EXPECT_NEAR(static_cast<double>(r.want_steps), Deg(2) / kStep, 1.0);
  ASSERT_EQ(static_cast<long long>(r.steps.size()), r.want_steps);
  for (const auto& s : r.steps) ASSERT_EQ(s.dir, 1);
  EXPECT_LE(r.worst_ticks, 17.0);
  // After the pass the position is the same angle within [-pi, pi].
  EXPECT_NEAR(r.end_commanded, Deg(-179), kStep);
  EXPECT_GE(r.end_commanded, -kPi);
}

TEST(PolarKernel, OnTheCentreTheBedKeepsItsAngle) {
  constexpr double kStep = 2 * kPi / 16000;
  stepper_kinematics* sk = polar_stepper_alloc('a');
  // The centre, and what rounding leaves of a move that ends on it: the bed stays put,
  // whatever atan2 makes of the signs.
  for (const double c : {0.0, 1e-13, -3e-11}) {
    sk->commanded_pos = 2.0;
    EXPECT_EQ(itersolve_calc_position_from_coord(sk, c, -c, 0), 2.0) << c;
  }
  EXPECT_DOUBLE_EQ(itersolve_calc_position_from_coord(sk, 1, 1, 0), kPi / 4);
  // Straight in to the centre along the bed's bearing of 2 rad: not a step, also not
  // at the end of the move.
  const testing::Segment seg{0.5, {30 * std::cos(2.0), 30 * std::sin(2.0), 0}, {-std::cos(2.0), -std::sin(2.0), 0},
                             30};
  const auto r = testing::CheckKernel(sk, seg, [](double, double, double) { return 2.0; }, kStep, 16);
  std::free(sk);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.steps.empty()) << r.steps.size();
  EXPECT_NEAR(r.end_commanded, 2.0, kStep);
}

}  // namespace
}  // namespace zelto::kinematics::polar

// The rotary-delta arm kernel through the step solver against an independent closed
// form (the intersection of the upper arm's circle with the projected lower arm's), the
// conversion back to the effector, and the calibration record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_rotary_delta.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"
#include "motionhost/internal/kinematics/rotary_delta/calibration.h"

namespace zelto::kinematics::rotary_delta {
namespace {

using namespace zelto::chelper;
constexpr double kPi = std::numbers::pi;
constexpr double kShoulderRadius = 33, kShoulderHeight = 300, kUpper = 75, kLower = 250;

// The shoulder angle of the arm at `angle` radians for the effector at (x, y, z): the
// outer intersection of the upper arm's circle about the shoulder with the lower arm's
// circle, projected into the arm's plane, about the effector.
double ShoulderAngle(double angle, double x, double y, double z) {
  const double px = x * std::cos(angle) + y * std::sin(angle) - kShoulderRadius;
  const double q = y * std::cos(angle) - x * std::sin(angle);
  const double py = z - kShoulderHeight;
  const double rho2 = kLower * kLower - q * q;
  const double d = std::hypot(px, py);
  const double a = (kUpper * kUpper - rho2 + d * d) / (2 * d);
  const double h = std::sqrt(kUpper * kUpper - a * a);
  const double bx = a * px / d, by = a * py / d;
  const double x1 = bx - h * py / d, y1 = by + h * px / d;
  const double x2 = bx + h * py / d, y2 = by - h * px / d;
  return x1 > x2 ? std::atan2(y1, x1) : std::atan2(y2, x2);
}

TEST(RotaryDeltaKernel, StepsLieOnTheClosedFormHalfStepCrossings) {
  constexpr double kStep = 2 * kPi / 16000;
  struct Case {
    const char* name;
    double angle_deg;
    testing::Segment seg;
  };
  const Case cases[] = {
      {"down_the_centre", 30, {0.5, {0, 0, 80}, {0, 0, -1}, 60}},
      {"toward_the_shoulder", 30, {0.5, {-40, -20, 40}, {0.8660254037844386, 0.5, 0}, 90}},
      // Outward along the arm at 270 degrees, rising.
      {"outward_and_up", 270, {0.5, {10, 40, 20}, {0, -0.8, 0.6}, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double angle = c.angle_deg * kPi / 180;
    stepper_kinematics* sk = rotary_delta_stepper_alloc(kShoulderRadius, kShoulderHeight, angle, kUpper, kLower);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->active_flags, AF_X | AF_Y | AF_Z);
    const auto r = testing::CheckKernel(
        sk, c.seg, [&](double x, double y, double z) { return ShoulderAngle(angle, x, y, z); }, kStep, 16);
    std::free(sk);
    ASSERT_EQ(r.error, "");
    EXPECT_NEAR(r.start_pos, ShoulderAngle(angle, c.seg.start[0], c.seg.start[1], c.seg.start[2]), 1e-12);
    ASSERT_GT(std::llabs(r.want_steps), 10);
    ASSERT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    EXPECT_LE(r.worst_ticks, 17.0);
  }
}

RotaryDeltaCalibration Sample() {
  return RotaryDeltaCalibration(kShoulderRadius, kShoulderHeight, {30, 150, 270}, {kUpper, kUpper, kUpper},
                                {kLower, kLower, kLower}, {100, 100, 100}, {kPi / 8000, kPi / 8000, kPi / 8000});
}

TEST(RotaryDeltaCalibration, AnglesConvertBackAndStablePositionsRoundTrip) {
  auto cal = Sample();
  for (const auto& p : std::vector<std::vector<double>>{{0, 0, 100}, {0, 0, 20}, {40, -30, 60}, {-70, 20, 5}}) {
    Arm3 shoulder{};
    for (std::size_t i = 0; i < 3; ++i) shoulder[i] = ShoulderAngle(cal.angles[i] * kPi / 180, p[0], p[1], p[2]);
    auto back = cal.ActuatorToCartesian(shoulder);
    ASSERT_TRUE(back) << back.error().Message();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*back)[i], p[i], 1e-9);
    auto again = cal.GetPositionFromStable(cal.CalcStablePosition(p));
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*again)[i], p[i], 1e-9);
  }
  // At the endstop height in the centre every arm is at its endstop: stable position 0.
  for (double s : cal.CalcStablePosition({0, 0, 100})) EXPECT_NEAR(s, 0, 1e-9);
}

TEST(RotaryDeltaCalibration, ParametersNewRecordsAndRelease) {
  auto cal = Sample();
  const auto [plain, params] = cal.CoordinateDescentParams(false);
  EXPECT_EQ(plain, (std::vector<std::string>{"shoulder_height", "endstop_a", "endstop_b", "endstop_c"}));
  EXPECT_EQ(params.size(), 17u);
  EXPECT_EQ(params.at("lower_arm_b"), kLower);
  EXPECT_EQ(params.at("angle_c"), 270);
  EXPECT_EQ(cal.CoordinateDescentParams(true).first.size(), 7u);
  auto copy = cal.NewCalibration(params);
  EXPECT_EQ(copy->AbsEndstops(), cal.AbsEndstops());
  EXPECT_EQ(copy->upperArms, cal.upperArms);
  EXPECT_EQ(cal.Handles(), 3u);
  cal.Free();
  EXPECT_EQ(cal.Handles(), 0u);
  cal.Free();
  EXPECT_EQ(cal.Handles(), 0u);
}

}  // namespace
}  // namespace zelto::kinematics::rotary_delta

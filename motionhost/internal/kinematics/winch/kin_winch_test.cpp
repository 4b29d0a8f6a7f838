// The winch kernel through the step solver against the closed-form cable length, and
// cable lengths converting back to the tool position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_winch.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::kinematics::winch {
namespace {

using namespace zelto::chelper;

TEST(WinchKernel, StepsLieOnTheClosedFormHalfStepCrossings) {
  struct Case {
    const char* name;
    double anchor[3];
    testing::Segment seg;
  };
  // The directions are unit vectors, for example 0.48, 0.6 and 0.64, whose squares sum to 1.
  const Case cases[] = {
      // Toward a ceiling anchor: the cable shortens.
      {"toward_anchor", {0, 0, 500}, {0.5, {100, 50, 0}, {-0.8, -0.6, 0}, 90}},
      // Straight down from a corner anchor: the cable lengthens.
      {"away_from_anchor", {-300, 200, 400}, {0.5, {20, -10, 150}, {0, 0, -1}, 120}},
      {"diagonal", {250, -250, 300}, {0.5, {-50, 60, 10}, {-0.48, 0.6, 0.64}, 75}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference value is the straight distance from anchor to tool: from (0, 0, 500) to (100,
    // 50, 0) it is about 512.35.
    const auto length = [&](double x, double y, double z) {
      const double dx = c.anchor[0] - x, dy = c.anchor[1] - y, dz = c.anchor[2] - z;
      return std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    stepper_kinematics* sk = winch_stepper_alloc(c.anchor[0], c.anchor[1], c.anchor[2]);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->active_flags, AF_X | AF_Y | AF_Z);
    const auto r = testing::CheckKernel(sk, c.seg, length, 0.01, 16);
    // Freed before the assertions below, since a failing ASSERT leaves the test at once.
    std::free(sk);
    ASSERT_EQ(r.error, "");
    // A shortening cable counts steps downwards, hence the absolute value. The lower bound keeps a
    // case that hardly moves from passing with nothing compared.
    ASSERT_GT(std::llabs(r.want_steps), 10);
    ASSERT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
    // The signed end position also catches steps taken in the wrong direction, which the count
    // alone would miss.
    EXPECT_EQ(r.steps.back().position, r.want_steps);
    EXPECT_LE(r.worst_ticks, 17.0);
  }
}

TEST(WinchKernel, CableLengthsConvertBackToThePoint) {
  // All three anchors lie at height 600, so two points mirrored in that plane fit the same
  // lengths; the test expects the one below.
  const std::vector<mathutil::Vec3> anchors = {{0, -400, 600}, {350, 200, 600}, {-350, 200, 600}};
  std::vector<stepper_kinematics*> sks;
  for (const auto& a : anchors) sks.push_back(winch_stepper_alloc(a[0], a[1], a[2]));
  for (const auto& p : std::vector<mathutil::Vec3>{{0, 0, 0}, {120, -80, 35}, {-200, 150, 400}}) {
    std::vector<double> r2;
    for (auto* sk : sks) {
      const double len = itersolve_calc_position_from_coord(sk, p[0], p[1], p[2]);
      // Trilateration takes squared lengths: from the first anchor to the origin that is 400² +
      // 600² = 520000.
      r2.push_back(len * len);
    }
    auto back = mathutil::Trilateration(anchors, r2);
    ASSERT_TRUE(back) << back.error().Message();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*back)[i], p[i], 1e-9);
  }
  for (auto* sk : sks) std::free(sk);
}

}  // namespace
}  // namespace zelto::kinematics::winch

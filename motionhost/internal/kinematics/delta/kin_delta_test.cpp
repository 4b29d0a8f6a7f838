// The delta carriage kernel through the step solver, against the closed-form carriage
// height: each decoded step lies where the height crosses the step's half-step
// boundary, and the carriage heights convert back to the point they came from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/chelper/testing/kernel_check.h"
#include "motionhost/internal/kinematics/delta/calibration.h"

namespace zelto::kinematics::delta {
namespace {

using namespace zelto::chelper;

constexpr double kArm = 250.0;
constexpr double kRadius = 140.0;
constexpr double kStepDist = 0.0125;
constexpr uint32_t kMaxError = 16;  // ticks of 1 us

struct KernelCase {
  const char* name;
  double angle;
  testing::Segment seg;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class DeltaKernel : public ::testing::TestWithParam<KernelCase> {};

// Every case is monotonic in the carriage height, so the steps run one way.
TEST_P(DeltaKernel, StepsLieOnTheClosedFormHalfStepCrossings) {
  const KernelCase& c = GetParam();
  const auto tower = TowerPosition(kRadius, c.angle);
  const auto height = [&](double x, double y, double z) {
    const double dx = tower[0] - x, dy = tower[1] - y;
    return std::sqrt(kArm * kArm - dx * dx - dy * dy) + z;
  };
  stepper_kinematics* sk = delta_stepper_alloc(kArm * kArm, tower[0], tower[1]);
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->active_flags, AF_X | AF_Y | AF_Z);
  const auto r = testing::CheckKernel(sk, c.seg, height, kStepDist, kMaxError);
  std::free(sk);
  ASSERT_EQ(r.error, "");
  EXPECT_DOUBLE_EQ(r.start_pos, height(c.seg.start[0], c.seg.start[1], c.seg.start[2]));
  ASSERT_GT(std::llabs(r.want_steps), 10);
  ASSERT_EQ(static_cast<long long>(r.steps.size()), std::llabs(r.want_steps));
  EXPECT_EQ(r.steps.back().position, r.want_steps);
  for (const auto& step : r.steps) ASSERT_EQ(step.dir, r.want_steps > 0 ? 1 : 0);
  EXPECT_LE(r.worst_ticks, kMaxError + 1.0);
  EXPECT_NEAR(r.end_commanded, r.start_pos + static_cast<double>(r.want_steps) * kStepDist, 1e-9);
}

const double kInv2 = 1.0 / std::sqrt(2.0);

INSTANTIATE_TEST_SUITE_P(
    Moves, DeltaKernel,
    ::testing::Values(
        // Toward tower a (at 210 degrees): its carriage climbs ever faster.
        KernelCase{"toward_tower", 210.0, {0.5, {0, 0, 10}, {-0.8660254037844386, -0.5, 0}, 100}},
        // Away from tower c (at 90 degrees) along -Y.
        KernelCase{"away_from_tower", 90.0, {0.5, {0, 20, 10}, {0, -1, 0}, 80}},
        // Pure Z: the carriage follows one for one.
        KernelCase{"z_only", 330.0, {0.5, {30, -20, 5}, {0, 0, 1}, 20}},
        // XY and Z together, past tower b's side.
        KernelCase{"diagonal_with_z", 330.0, {0.5, {-40, 40, 2}, {kInv2 * 0.8, -kInv2 * 0.8, 0.6}, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

// Heights from the kernel convert back to the point (the model's CalcPosition), for
// points across the build area, including off-centre towers and unequal arms.
TEST(DeltaKernelRoundTrip, HeightsConvertBackToThePointWithin1e9) {
  const std::array<double, 3> angles{210.3, 329.6, 90.0};
  const Tower3 arms{250.0, 251.5, 249.2};
  std::array<std::array<double, 2>, 3> towers;
  Tower3 arm2;
  std::vector<stepper_kinematics*> sks;
  for (std::size_t i = 0; i < 3; ++i) {
    towers[i] = TowerPosition(kRadius, angles[i]);
    arm2[i] = arms[i] * arms[i];
    sks.push_back(delta_stepper_alloc(arm2[i], towers[i][0], towers[i][1]));
  }
  const std::vector<std::array<double, 3>> points = {
      {0, 0, 0}, {0, 0, 300}, {100, 0, 5}, {-70, 70, 0.2}, {12.345, -98.765, 42.0}, {0, -105, 10}};
  for (const auto& p : points) {
    Tower3 heights;
    for (std::size_t i = 0; i < 3; ++i) heights[i] = itersolve_calc_position_from_coord(sks[i], p[0], p[1], p[2]);
    auto back = CarriagesToCartesian(towers, arm2, heights);
    ASSERT_TRUE(back) << back.error().Message();
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR((*back)[a], p[a], 1e-9) << p[0] << " " << p[1] << " " << p[2];
  }
  for (auto* sk : sks) std::free(sk);
}

}  // namespace
}  // namespace zelto::kinematics::delta

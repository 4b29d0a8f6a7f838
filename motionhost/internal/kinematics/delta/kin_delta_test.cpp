// The delta carriage kernel through the step solver, against the closed-form carriage
// height: each decoded step lies where the height crosses the step's half-step
// boundary, and the carriage heights convert back to the point they came from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"
#include "motionhost/internal/kinematics/delta/calibration.h"

namespace zelto::kinematics::delta {
namespace {

using namespace zelto::chelper;

constexpr testing::StepTags kTags{10, 11, 12};
constexpr double kArm = 250.0;
constexpr double kRadius = 140.0;
constexpr double kStepDist = 0.0125;
constexpr double kClockFreq = 1e6;
constexpr uint32_t kMaxError = 16;  // ticks

struct Segment {
  double t0, ta;  // start, acceleration (= deceleration) time
  double sx, sy, sz, rx, ry, rz, accel;
};

// A rest-to-rest move of `dist` from (x, y, z) along the unit vector (rx, ry, rz).
Segment RestToRest(double t0, double x, double y, double z, double rx, double ry, double rz, double dist) {
  const double accel = 2000.0;
  return {t0, std::sqrt(dist / accel), x, y, z, rx, ry, rz, accel};
}

// The closed-form carriage height of a tower at time t of the segment (t clamped).
double Height(const Segment& s, double tx, double ty, double t) {
  double d;
  const double tt = std::fmin(std::fmax(t - s.t0, 0.0), 2 * s.ta);
  if (tt <= s.ta) {
    d = 0.5 * s.accel * tt * tt;
  } else {
    const double u = tt - s.ta;
    d = s.accel * s.ta * s.ta * 0.5 + s.accel * s.ta * u - 0.5 * s.accel * u * u;
  }
  const double x = s.sx + s.rx * d, y = s.sy + s.ry * d, z = s.sz + s.rz * d;
  return std::sqrt(kArm * kArm - (tx - x) * (tx - x) - (ty - y) * (ty - y)) + z;
}

// The time in [lo, hi] at which the height crosses `target`, by bisection.
double Crossing(const Segment& s, double tx, double ty, double target, double lo, double hi) {
  const bool rising = Height(s, tx, ty, hi) > Height(s, tx, ty, lo);
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    if ((Height(s, tx, ty, mid) < target) == rising) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return 0.5 * (lo + hi);
}

struct KernelCase {
  const char* name;
  double angle;
  Segment seg;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class DeltaKernel : public ::testing::TestWithParam<KernelCase> {
 protected:
  DeltaKernel() {
    list_init(&msgs);
    sc = stepcompress_alloc(&msgs);
    stepcompress_fill(sc, 0, kMaxError, kTags.queue_step, kTags.set_next_step_dir);
    stepcompress_set_time(sc, 0.0, kClockFreq);
  }
  ~DeltaKernel() override {
    std::free(sk);
    stepcompress_free(sc);
    message_queue_free(&msgs);
    trapq_free(tq);
  }
  trapq* tq = trapq_alloc();
  list_head msgs;
  stepcompress* sc = nullptr;
  stepper_kinematics* sk = nullptr;
};

// Every case is monotonic in the carriage height, so the steps must run one way.
TEST_P(DeltaKernel, StepsLieOnTheClosedFormHalfStepCrossings) {
  const KernelCase& c = GetParam();
  const auto tower = TowerPosition(kRadius, c.angle);
  const Segment& s = c.seg;

  sk = delta_stepper_alloc(kArm * kArm, tower[0], tower[1]);
  ASSERT_NE(sk, nullptr);
  EXPECT_EQ(sk->active_flags, AF_X | AF_Y | AF_Z);
  itersolve_set_trapq(sk, tq, kStepDist);
  itersolve_set_position(sk, s.sx, s.sy, s.sz);
  const double start_height = sk->commanded_pos;
  EXPECT_DOUBLE_EQ(start_height, Height(s, tower[0], tower[1], s.t0));
  trapq_append(tq, s.t0, s.ta, 0.0, s.ta, s.sx, s.sy, s.sz, s.rx, s.ry, s.rz, 0.0, s.accel * s.ta, s.accel);
  trapq_check_sentinels(tq);
  ASSERT_EQ(itersolve_generate_steps(sk, sc, s.t0 + 2 * s.ta + 1.0), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);

  testing::StepDecoder dec(kTags, 0);
  for (list_node* n = msgs.root.next; n != &msgs.root; n = n->next) {
    const queue_message* qm = message_from_node(n);
    std::vector<uint32_t> w;
    const uint8_t* p = qm->msg;
    uint32_t v;
    while (p < qm->msg + qm->len && decode_int(&p, qm->msg + qm->len, &v)) w.push_back(v);
    ASSERT_TRUE(dec.feed(w)) << dec.error();
  }
  const double end_height = Height(s, tower[0], tower[1], s.t0 + 2 * s.ta);
  const double start_steps = start_height / kStepDist;
  const long long want = std::llround(end_height / kStepDist - start_steps);
  ASSERT_EQ(static_cast<long long>(dec.steps().size()), std::llabs(want));
  ASSERT_GT(dec.steps().size(), 10u);
  EXPECT_EQ(dec.position(), want);
  const bool up = want > 0;
  const double t_end = s.t0 + 2 * s.ta;
  for (const auto& step : dec.steps()) {
    ASSERT_EQ(step.dir, up ? 1 : 0);
    // Step n (position p after it) falls where the height passes halfway between the
    // step positions p - 1 and p.
    const double boundary = (start_steps + (up ? step.position - 0.5 : step.position + 0.5)) * kStepDist;
    const double t = Crossing(s, tower[0], tower[1], boundary, s.t0, t_end);
    EXPECT_NEAR(static_cast<double>(step.clock), t * kClockFreq, kMaxError + 1.0) << "position " << step.position;
  }
  EXPECT_NEAR(sk->commanded_pos, start_height + static_cast<double>(want) * kStepDist, 1e-9);
}

const double kInv2 = 1.0 / std::sqrt(2.0);

INSTANTIATE_TEST_SUITE_P(
    Moves, DeltaKernel,
    ::testing::Values(
        // Toward tower a (at 210 degrees): its carriage climbs ever faster.
        KernelCase{"toward_tower", 210.0, RestToRest(0.5, 0, 0, 10, -0.8660254037844386, -0.5, 0, 100)},
        // Away from tower c (at 90 degrees) along -Y.
        KernelCase{"away_from_tower", 90.0, RestToRest(0.5, 0, 20, 10, 0, -1, 0, 80)},
        // Pure Z: the carriage follows one for one.
        KernelCase{"z_only", 330.0, RestToRest(0.5, 30, -20, 5, 0, 0, 1, 20)},
        // XY and Z together, past the centre of tower b's side.
        KernelCase{"diagonal_with_z", 330.0, RestToRest(0.5, -40, 40, 2, kInv2 * 0.8, -kInv2 * 0.8, 0.6, 60)}),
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

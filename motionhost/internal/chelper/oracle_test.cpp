// Seeded random motion through the whole step path (queue, solver, compressor,
// synchroniser), decoded back into steps and checked against the exact step times of
// each position function.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_corexz.h"
#include "motionhost/internal/chelper/kin_shaper.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/testing/random_moves.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

using testing::OracleParams;
using testing::Pieces;
using testing::Term;

constexpr testing::StepTags kTags{10, 11, 12};
constexpr double kFreq = 16e6;
constexpr double kTimeOffset = 0.25;
constexpr double kStepDist = 1.0 / 80.0;
constexpr uint32_t kMaxError = 400;  // 25 us at 16 MHz

struct Shaping {
  char axis;
  std::vector<double> a, t;
};

struct KinCase {
  std::string name;
  std::function<stepper_kinematics*()> alloc;
  double k[3];  // stepper position = k . (x, y, z)
  bool use_z;
  std::vector<Shaping> shaping;
};

// The exact position of the stepper: the linear combination of the (shaped) axes.
Pieces stepper_pieces(const KinCase& kc, const Pieces axes[3]) {
  std::vector<Term> terms;
  for (int ax = 0; ax < 3; ax++) {
    if (kc.k[ax] == 0.0) continue;
    const Shaping* sh = nullptr;
    for (const Shaping& s : kc.shaping) {
      if (s.axis - 'x' == ax) sh = &s;
    }
    if (sh == nullptr) {
      terms.push_back({&axes[ax], kc.k[ax], 0.0});
      continue;
    }
    // Pulse i of the shaper looks t[i] into the past, weighted a[i] / sum(a), centred
    // on its weighted mean time.
    double sum = 0.0, mean = 0.0;
    for (size_t i = 0; i < sh->a.size(); i++) sum += sh->a[i];
    for (size_t i = 0; i < sh->a.size(); i++) mean += sh->a[i] / sum * -sh->t[i];
    for (size_t i = 0; i < sh->a.size(); i++) {
      terms.push_back({&axes[ax], kc.k[ax] * sh->a[i] / sum, -sh->t[i] - mean});
    }
  }
  return testing::combine(terms);
}

void run_case(const KinCase& kc, uint64_t seed) {
  SCOPED_TRACE(kc.name + " seed " + std::to_string(seed));
  testing::RandomMoveOptions opt;
  opt.count = 150;
  opt.use_z = kc.use_z;
  const std::vector<testing::Trapezoid> moves = testing::random_moves(seed, opt);
  const Pieces axes[3] = {testing::axis_pieces(moves, 0), testing::axis_pieces(moves, 1),
                          testing::axis_pieces(moves, 2)};
  const Pieces pos = stepper_pieces(kc, axes);

  trapq* tq = trapq_alloc();
  testing::append_all(tq, moves);
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersync* ss = steppersyncmgr_alloc_steppersync(ssm);
  CapturingSink sink;
  steppersync_setup_movequeue(ss, &sink, 500);
  syncemitter* se = steppersync_alloc_syncemitter(ss, "stepper_oracle", 1);
  ASSERT_NE(se, nullptr);
  stepcompress* sc = syncemitter_get_stepcompress(se);
  stepcompress_fill(sc, 3, kMaxError, kTags.queue_step, kTags.set_next_step_dir);
  steppersync_set_time(ss, kTimeOffset, kFreq);

  stepper_kinematics* base = kc.alloc();
  ASSERT_NE(base, nullptr);
  stepper_kinematics* sk = base;
  if (!kc.shaping.empty()) {
    sk = input_shaper_alloc();
    ASSERT_EQ(input_shaper_set_sk(sk, base), 0);
    for (const Shaping& s : kc.shaping) {
      ASSERT_EQ(input_shaper_set_shaper_params(sk, s.axis, static_cast<int>(s.a.size()), s.a.data(),
                                               s.t.data()),
                0);
    }
  }
  itersolve_set_trapq(sk, tq, kStepDist);
  itersolve_set_position(sk, moves[0].start[0], moves[0].start[1], moves[0].start[2]);
  const double start_pos = itersolve_get_commanded_pos(sk);
  EXPECT_NEAR(start_pos, testing::eval(pos, moves[0].print_time - 1.0), 1e-9);
  syncemitter_set_stepper_kinematics(se, sk);

  // Four flushes a second, steps generated 50 ms ahead of the flush clock, history
  // finalised a second behind.
  // Smooth (shaped) reversals may poke past a boundary and back between two samples
  // of the solver; such a pair may be missing as long as the stepper never got half a
  // step past the boundary. Trapezoid motion reverses only at segment ends, where the
  // solver always samples, so there nothing may be missed.
  const double shallow = kc.shaping.empty() ? 0.0 : 0.5;
  OracleParams prm{start_pos, kStepDist, kFreq, kTimeOffset, kMaxError, 0.0, 0.0, {}, shallow};
  const double end = moves.back().end_time() + 1.0;
  for (double t = moves[0].print_time; ; t += 0.25) {
    const bool last = t > end;
    const double gen_time = last ? end + 1.0 : t;
    const double flush_time = last ? end + 1.0 : t - 0.05;
    prm.flush_times.push_back(flush_time);
    ASSERT_EQ(steppersyncmgr_gen_steps(ssm, flush_time, gen_time, gen_time - 30.0), nullptr);
    trapq_finalize_moves(tq, gen_time - 1.0, gen_time - 30.0);
    if (last) break;
  }
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  ASSERT_EQ(steppersyncmgr_gen_steps(ssm, end + 2.0, end + 2.0, end - 30.0), nullptr);

  testing::StepDecoder dec(kTags, 3);
  for (const CapturedMessage& m : sink.messages()) {
    ASSERT_TRUE(dec.feed(CapturingSink::decode(m))) << dec.error();
  }
  prm.from = moves[0].print_time - 2.0;
  prm.to = end + 2.0;
  const auto expected = testing::expected_steps(pos, prm);
  int64_t net = 0;
  const std::string fault = testing::check_steps(expected, dec.steps(), prm, &net);
  EXPECT_EQ(fault, "");
  EXPECT_GT(dec.steps().size(), 1000u);

  // The final position: the decoded step count, the solver's commanded position and
  // the commanded motion agree to within half a step.
  const double final_pos = testing::eval(pos, end + 2.0);
  EXPECT_EQ(dec.position(), net);
  EXPECT_NEAR(itersolve_get_commanded_pos(sk), start_pos + static_cast<double>(dec.position()) * kStepDist,
              1e-6);
  EXPECT_LE(std::fabs(final_pos - itersolve_get_commanded_pos(sk)), 0.5 * kStepDist + 1e-9);
  // The compressor's own history agrees with what the microcontroller executes.
  EXPECT_EQ(stepcompress_find_past_position(sc, UINT64_MAX), dec.position());

  steppersyncmgr_free(ssm);
  if (sk != base) std::free(sk);
  std::free(base);
  trapq_free(tq);
}

const std::vector<double> kZvA{1.0, 0.7};
const std::vector<double> kZvT{0.0, 0.0125};
const std::vector<double> kEiA{0.2, 0.3, 0.3, 0.2, 0.1};
const std::vector<double> kEiT{0.0, 0.006, 0.012, 0.018, 0.024};

std::vector<KinCase> cases() {
  return {
      {"cartesian_x", [] { return cartesian_stepper_alloc('x'); }, {1, 0, 0}, false, {}},
      {"cartesian_y", [] { return cartesian_stepper_alloc('y'); }, {0, 1, 0}, false, {}},
      {"cartesian_z", [] { return cartesian_stepper_alloc('z'); }, {0, 0, 1}, true, {}},
      {"corexy_plus", [] { return corexy_stepper_alloc('+'); }, {1, 1, 0}, false, {}},
      {"corexy_minus", [] { return corexy_stepper_alloc('-'); }, {1, -1, 0}, false, {}},
      {"corexz_plus", [] { return corexz_stepper_alloc('+'); }, {1, 0, 1}, true, {}},
      {"corexz_minus", [] { return corexz_stepper_alloc('-'); }, {1, 0, -1}, true, {}},
      {"shaped_cartesian_x", [] { return cartesian_stepper_alloc('x'); }, {1, 0, 0}, false,
       {{'x', kZvA, kZvT}}},
      {"shaped_corexy_plus", [] { return corexy_stepper_alloc('+'); }, {1, 1, 0}, false,
       {{'x', kEiA, kEiT}, {'y', kZvA, kZvT}}},
      {"shaped_corexz_minus_x_only", [] { return corexz_stepper_alloc('-'); }, {1, 0, -1}, true,
       {{'x', kEiA, kEiT}}},
  };
}

class OracleTest : public ::testing::TestWithParam<int> {};

TEST_P(OracleTest, RandomTrapezoidsMatchExactStepTimes) {
  const KinCase kc = cases()[static_cast<size_t>(GetParam())];
  for (uint64_t seed = 1; seed <= 8; seed++) {
    run_case(kc, seed * 7919u + static_cast<uint64_t>(GetParam()));
  }
}

INSTANTIATE_TEST_SUITE_P(PositionFunctions, OracleTest, ::testing::Range(0, 10),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return cases()[static_cast<size_t>(info.param)].name;
                         });

}  // namespace
}  // namespace zelto::chelper

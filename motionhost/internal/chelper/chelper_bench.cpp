// Benchmarks of the step-generation core. Inputs are generated here, deterministically:
//   zig-zag: 10 000 corexy lines of 20 mm, 20 degrees off X with X reversing on every
//   line, rest to rest, 300 mm/s, 3000 mm/s^2; 80 steps/mm, max_error 25 us, 16 MHz.
//   Beside it, its yardstick: the bare closed-form step times of the same motion, and the
//   ratio of the two as a counter (as for the shaped run against the bare one).
//   star: 1 000 lines of 40 mm out of and back into the centre, each spoke turned by the
//   golden angle from the last; otherwise as the zig-zag.
// Run from a Release build for the figures; the test command runs each once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/kin_cartesian.h"
#include "motionhost/internal/chelper/kin_corexy.h"
#include "motionhost/internal/chelper/kin_delta.h"
#include "motionhost/internal/chelper/kin_deltesian.h"
#include "motionhost/internal/chelper/kin_generic.h"
#include "motionhost/internal/chelper/kin_polar.h"
#include "motionhost/internal/chelper/kin_rotary_delta.h"
#include "motionhost/internal/chelper/kin_winch.h"
#include "motionhost/internal/chelper/kin_shaper.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/testing/random_moves.h"
#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

constexpr double kFreq = 16e6;
constexpr double kStepDist = 1.0 / 80.0;
constexpr uint32_t kMaxError = 400;  // 25 us
constexpr double kFlushInterval = 0.25;

struct Zigzag {
  std::vector<testing::Trapezoid> moves;
  trapq* tq;  // a copy kept whole, for the benchmarks that do not finalise
  double end;
  explicit Zigzag(int n) : moves(testing::zigzag_moves(n, 20.0, 300.0, 3000.0, 1.0)), tq(fresh()) {
    end = moves.back().end_time() + 1.0;
  }
  ~Zigzag() { trapq_free(tq); }
  trapq* fresh() const {
    trapq* q = trapq_alloc();
    testing::append_all(q, moves);
    trapq_check_sentinels(q);
    return q;
  }
};

Zigzag& zigzag() {
  static Zigzag z(10000);
  return z;
}

thread_local uint64_t g_calls = 0;
sk_calc_callback g_inner = nullptr;
double counting_cb(stepper_kinematics* sk, move* m, double t) {
  g_calls++;
  return g_inner(sk, m, t);
}

struct RunResult {
  uint64_t steps = 0;
  uint64_t bytes = 0;
  uint64_t messages = 0;
};

// Generates every step of the queue for one stepper record, flushing four times per
// second of motion and finalising the queue behind the flush as the motion-queuing
// object does; the messages are counted and released as the serial queue would.
RunResult run_stepper(stepper_kinematics* sk, trapq* tq, double end) {
  list_head msgs;
  list_init(&msgs);
  stepcompress* sc = stepcompress_alloc(&msgs);
  stepcompress_fill(sc, 0, kMaxError, 10, 11);
  stepcompress_set_time(sc, 0.0, kFreq);
  itersolve_set_trapq(sk, tq, kStepDist);
  itersolve_set_position(sk, 0, 0, 0);
  sk->last_flush_time = 0.0;
  sk->last_move_time = 0.0;
  RunResult r;
  for (double t = 1.0;; t += kFlushInterval) {
    const bool last = t >= end;
    const double ft = last ? end : t;
    if (itersolve_generate_steps(sk, sc, ft) != 0 ||
        stepcompress_flush(sc, static_cast<uint64_t>(ft * kFreq)) != 0) {
      std::abort();
    }
    while (!list_empty(&msgs)) {
      queue_message* qm = message_from_node(msgs.root.next);
      list_del(&qm->node);
      r.bytes += static_cast<uint64_t>(qm->len);
      r.messages++;
      message_free(qm);
    }
    trapq_finalize_moves(tq, ft - 1.0, ft - 30.0);
    if (last) break;
  }
  if (stepcompress_flush(sc, UINT64_MAX) != 0) std::abort();
  r.steps = 0;
  // Every step moves the position by one: the history holds the command counts.
  for (list_node* n = sc->history_list.root.next; n != &sc->history_list.root; n = n->next) {
    const history_steps* hs = ZC_LIST_ENTRY(n, history_steps, node);
    r.steps += static_cast<uint64_t>(std::abs(hs->step_count));
  }
  message_queue_free(&msgs);
  stepcompress_free(sc);
  return r;
}

// The yardstick of (1): every step time of the same corexy stepper over the zig-zag,
// each from a closed form with one square root, summed and nothing else (no queue, no
// compression). Returns the steps.
std::uint64_t ClosedFormPass(const Zigzag& z, double& checksum) {
  std::uint64_t steps = 0;
  double pos = 0.0;  // the stepper's position at the start of the phase
  for (const testing::Trapezoid& tr : z.moves) {
    const double factor = tr.axes_r[0] + tr.axes_r[1];
    const double phases[3][3] = {{tr.accel_t, tr.start_v, 0.5 * tr.accel},
                                 {tr.cruise_t, tr.cruise_v, 0.0},
                                 {tr.decel_t, tr.cruise_v, -0.5 * tr.accel}};
    double t0 = tr.print_time;
    for (const auto& [dt, v, h] : phases) {
      const double dist = (v + h * dt) * dt * factor;
      const double dir = dist < 0 ? -1.0 : 1.0;
      const double count = std::floor(std::fabs(dist) / kStepDist);
      for (double k = 1; k <= count; k += 1) {
        const double d = dir * k * kStepDist / factor;
        checksum += t0 + 2.0 * d / (v + std::sqrt(v * v + 4.0 * h * d));
      }
      steps += static_cast<std::uint64_t>(count);
      pos += dist;
      t0 += dt;
    }
  }
  benchmark::DoNotOptimize(pos);
  return steps;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// (1) One corexy stepper over the zig-zag. Each iteration also runs the yardstick, timed
// apart: the counter vs_closed_form is the yardstick's time over the stepper's.
void BM_CorexyZigzag(benchmark::State& state) {
  Zigzag& z = zigzag();
  stepper_kinematics* sk = corexy_stepper_alloc('+');
  // One counted pass for the calls per step. The counting wrapper is no linear position
  // function, so this pass runs through the general solver: the figure is that
  // solver's evaluations per step, which the closed form of the timed runs avoids.
  g_inner = sk->calc_position_cb;
  sk->calc_position_cb = counting_cb;
  g_calls = 0;
  trapq* tq = z.fresh();
  const RunResult counted = run_stepper(sk, tq, z.end);
  trapq_free(tq);
  const double calls_per_step = static_cast<double>(g_calls) / static_cast<double>(counted.steps);
  sk->calc_position_cb = g_inner;

  RunResult r;
  double stepper_s = 0.0, yardstick_s = 0.0, checksum = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    tq = z.fresh();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    r = run_stepper(sk, tq, z.end);
    stepper_s += SecondsSince(t0);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    trapq_free(tq);
    const auto t1 = std::chrono::steady_clock::now();
    ClosedFormPass(z, checksum);
    yardstick_s += SecondsSince(t1);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(checksum);
  const double motion_s = z.end - 1.0 - 1.0;
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(r.steps) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["steps"] = static_cast<double>(r.steps);
  state.counters["calls_per_step"] = calls_per_step;
  state.counters["bytes_per_motion_s"] = static_cast<double>(r.bytes) / motion_s;
  state.counters["steps_per_cmd"] = static_cast<double>(r.steps) / static_cast<double>(r.messages);
  state.counters["vs_closed_form"] = yardstick_s / stepper_s;
  std::free(sk);
}
BENCHMARK(BM_CorexyZigzag)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick of (1) on its own.
void BM_ClosedFormStepTimes(benchmark::State& state) {
  const Zigzag& z = zigzag();
  std::uint64_t steps = 0;
  double checksum = 0;
  for (auto _ : state) steps = ClosedFormPass(z, checksum);
  benchmark::DoNotOptimize(checksum);
  state.counters["steps_per_s"] =
      benchmark::Counter(static_cast<double>(steps) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClosedFormStepTimes)->Unit(benchmark::kMillisecond)->UseRealTime();

// (2) The input-shaper wrapper with five pulses on X and Y against the bare stepper.
// The shaped run's iterations also run the bare stepper, timed apart: the counter
// vs_unshaped is the bare stepper's time over the shaped one's.
stepper_kinematics* ShapedCorexy(stepper_kinematics* base) {
  stepper_kinematics* sk = input_shaper_alloc();
  if (input_shaper_set_sk(sk, base) != 0) std::abort();
  const double a[5] = {0.1, 0.25, 0.3, 0.25, 0.1};
  const double t[5] = {0.0, 0.006, 0.012, 0.018, 0.024};
  if (input_shaper_set_shaper_params(sk, 'x', 5, a, t) != 0) std::abort();
  if (input_shaper_set_shaper_params(sk, 'y', 5, a, t) != 0) std::abort();
  return sk;
}

void shaper_bench(benchmark::State& state, bool shaped) {
  static Zigzag z(2000);
  stepper_kinematics* base = corexy_stepper_alloc('+');
  stepper_kinematics* bare = corexy_stepper_alloc('+');
  stepper_kinematics* sk = shaped ? ShapedCorexy(base) : base;
  RunResult r;
  double subject_s = 0.0, bare_s = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    trapq* tq = z.fresh();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    r = run_stepper(sk, tq, z.end);
    subject_s += SecondsSince(t0);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    trapq_free(tq);
    if (shaped) {
      tq = z.fresh();
      const auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(run_stepper(bare, tq, z.end));
      bare_s += SecondsSince(t1);
      trapq_free(tq);
    }
    state.ResumeTiming();
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(r.steps) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  if (shaped) state.counters["vs_unshaped"] = bare_s / subject_s;
  if (sk != base) std::free(sk);
  std::free(base);
  std::free(bare);
}
void BM_Unshaped(benchmark::State& state) { shaper_bench(state, false); }
void BM_Shaped5Pulses(benchmark::State& state) { shaper_bench(state, true); }
BENCHMARK(BM_Unshaped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Shaped5Pulses)->Unit(benchmark::kMillisecond)->UseRealTime();

// (3) Six steppers on their emitter threads, flushed four times a second of motion:
// the wall time of one steppersyncmgr_gen_steps call, from the hand-off to the
// collected and merged batches (timed by hand, so queue upkeep is left out). With
// range(0) == 0 there is no motion, which leaves the fork-join itself.
void BM_SixStepperFlush(benchmark::State& state) {
  const bool with_motion = state.range(0) != 0;
  Zigzag& z = zigzag();
  trapq* tq = with_motion ? z.fresh() : trapq_alloc();
  CapturingSink sink(false);
  steppersyncmgr* ssm = steppersyncmgr_alloc();
  steppersync* ss[2] = {steppersyncmgr_alloc_steppersync(ssm), steppersyncmgr_alloc_steppersync(ssm)};
  std::vector<stepper_kinematics*> sks = {corexy_stepper_alloc('+'), corexy_stepper_alloc('-'),
                                          cartesian_stepper_alloc('x'), cartesian_stepper_alloc('y'),
                                          corexy_stepper_alloc('+'), corexy_stepper_alloc('-')};
  std::vector<syncemitter*> ses;
  for (size_t i = 0; i < sks.size(); i++) {
    syncemitter* se = steppersync_alloc_syncemitter(ss[i % 2], ("stepper" + std::to_string(i)).c_str(), 1);
    stepcompress_fill(syncemitter_get_stepcompress(se), static_cast<uint32_t>(i), kMaxError, 10, 11);
    syncemitter_set_stepper_kinematics(se, sks[i]);
    ses.push_back(se);
  }
  auto restart = [&] {
    for (size_t i = 0; i < sks.size(); i++) {
      itersolve_set_trapq(sks[i], tq, kStepDist);
      itersolve_set_position(sks[i], 0, 0, 0);
      sks[i]->last_flush_time = sks[i]->last_move_time = 0.0;
      stepcompress_reset(syncemitter_get_stepcompress(ses[i]), 0);
    }
  };
  restart();
  for (steppersync* s : ss) {
    steppersync_setup_movequeue(s, &sink, 1024);
    steppersync_set_time(s, 0.0, kFreq);
  }
  double t = 1.0;
  double worst = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (steppersyncmgr_gen_steps(ssm, t, t, t - 30.0) != nullptr) std::abort();
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(dt);
    worst = std::max(worst, dt);
    trapq_finalize_moves(tq, t - 1.0, t - 30.0);
    t += kFlushInterval;
    if (with_motion && t > z.end) {
      trapq_free(tq);
      tq = z.fresh();
      t = 1.0;
      restart();
    }
  }
  state.counters["worst_us"] = worst * 1e6;
  state.counters["messages"] = static_cast<double>(sink.message_count());
  steppersyncmgr_free(ssm);
  for (stepper_kinematics* sk : sks) std::free(sk);
  trapq_free(tq);
}
BENCHMARK(BM_SixStepperFlush)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseManualTime();

// (4) One stepper of each non-linear model over the star: a square root (or an arc
// tangent) per position, and no segment in which the stepper moves linearly.
std::vector<testing::Trapezoid> star_moves(int n, double length, double max_v, double accel, double start_time) {
  std::vector<testing::Trapezoid> out;
  double t = start_time;
  const double golden = M_PI * (3.0 - std::sqrt(5.0));
  const double cv = std::min(max_v, std::sqrt(accel * length));
  const double accel_t = cv / accel;
  const double cruise_t = std::max(0.0, (length - cv * accel_t) / cv);
  for (int i = 0; i < n; i++) {
    const double angle = golden * (i / 2);
    const double out_x = std::cos(angle), out_y = std::sin(angle);
    const bool outward = i % 2 == 0;
    testing::Trapezoid tr{};
    tr.print_time = t;
    tr.accel_t = accel_t;
    tr.cruise_t = cruise_t;
    tr.decel_t = accel_t;
    tr.start[0] = outward ? 0.0 : out_x * length;
    tr.start[1] = outward ? 0.0 : out_y * length;
    tr.axes_r[0] = outward ? out_x : -out_x;
    tr.axes_r[1] = outward ? out_y : -out_y;
    tr.cruise_v = cv;
    tr.accel = accel;
    out.push_back(tr);
    t = tr.end_time();
  }
  return out;
}

void star_bench(benchmark::State& state, stepper_kinematics* (*alloc)()) {
  static const std::vector<testing::Trapezoid> moves = star_moves(1000, 40.0, 300.0, 3000.0, 1.0);
  const double end = moves.back().end_time() + 1.0;
  const auto fresh = [&] {
    trapq* q = trapq_alloc();
    testing::append_all(q, moves);
    trapq_check_sentinels(q);
    return q;
  };
  stepper_kinematics* sk = alloc();
  g_inner = sk->calc_position_cb;
  sk->calc_position_cb = counting_cb;
  g_calls = 0;
  trapq* tq = fresh();
  const RunResult counted = run_stepper(sk, tq, end);
  trapq_free(tq);
  const double calls_per_step = static_cast<double>(g_calls) / static_cast<double>(counted.steps);
  sk->calc_position_cb = g_inner;

  RunResult r;
  for (auto _ : state) {
    state.PauseTiming();
    tq = fresh();
    state.ResumeTiming();
    r = run_stepper(sk, tq, end);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    trapq_free(tq);
    state.ResumeTiming();
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(r.steps) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["steps"] = static_cast<double>(r.steps);
  state.counters["calls_per_step"] = calls_per_step;
  state.counters["steps_per_cmd"] = static_cast<double>(r.steps) / static_cast<double>(r.messages);
  std::free(sk);
}

// Geometries of the tests: a delta tower at 210 degrees, 140 mm out, arms of 250 mm; a
// deltesian left column 100 mm out with an arm of 200 mm; the polar arm (radius; the
// bed's angle cannot follow spokes through the centre); a winch cable from a ceiling
// corner; a rotary-delta shoulder 33 mm out, 300 mm up, arms of 75 and 250 mm (radians
// per step as for 16000 steps a turn, the others 80 steps/mm).
stepper_kinematics* delta_tower() { return delta_stepper_alloc(250.0 * 250.0, -121.24355652982142, -70.0); }
stepper_kinematics* deltesian_left() { return deltesian_stepper_alloc(200.0 * 200.0, -100.0); }
stepper_kinematics* polar_arm() { return polar_stepper_alloc('r'); }
stepper_kinematics* winch_cable() { return winch_stepper_alloc(-300.0, 200.0, 500.0); }
// One motor of a CoreXY-type gantry described by weights (x + y).
stepper_kinematics* generic_xy() { return generic_cartesian_stepper_alloc(1.0, 1.0, 0.0); }
stepper_kinematics* rotary_shoulder() { return rotary_delta_stepper_alloc(33.0, 300.0, M_PI / 6, 75.0, 250.0); }

BENCHMARK_CAPTURE(star_bench, delta, delta_tower)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(star_bench, deltesian, deltesian_left)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(star_bench, polar_arm, polar_arm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(star_bench, winch, winch_cable)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(star_bench, generic_cartesian, generic_xy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(star_bench, rotary_delta, rotary_shoulder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zelto::chelper

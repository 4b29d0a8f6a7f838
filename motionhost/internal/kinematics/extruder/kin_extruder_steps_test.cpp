// The extruder's steps with pressure advance on a seeded print-like job, through the
// real solver, compressor and step threads, against the committed record in
// testdata/pressure_advance_steps.txt, byte for byte (the board's build runs the same
// test under its emulator, so both machines must give these bytes). The record also
// holds a digest of the exact bits of positions sampled the way the solver asks for
// them, so a change of rounding shows even where no step moves.
//
// A deliberate change of the steps is recorded again by copying the file the failing
// test writes over the committed one.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/itersolve.h"
#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/steppersync.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"
#include "motionhost/internal/chelper/trapq.h"
#include "motionhost/internal/kinematics/extruder/kin_extruder.h"

namespace zelto::extruder {
namespace {

constexpr uint32_t kQueueStep = 1, kSetDir = 2, kResetClock = 3;
constexpr double kMcuFreq = 16000000.0;
constexpr double kStepDist = 22.5 / 3200.0;

// splitmix64: the same numbers on every machine, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(Next() >> 11) * 0x1p-53; }
  bool Chance(double p) { return Uniform(0, 1) < p; }

 private:
  uint64_t s_;
};

// One queued extruder move: the phases of a trapezoid in filament speed.
struct ExMove {
  double print_time, accel_t, cruise_t, decel_t, start_pos, start_v, cruise_v, accel, can_pa;
  double end_time() const { return print_time + accel_t + cruise_t + decel_t; }
  double end_pos() const {
    return start_pos + (start_v + 0.5 * accel * accel_t) * accel_t + cruise_v * cruise_t +
           (cruise_v - 0.5 * accel * decel_t) * decel_t;
  }
};

// Extruding lines of many lengths and speeds (some from rest, some joined at speed),
// retractions and their returns without advance, pauses, and a stretch of segments so
// short that the smoothing window covers more of them than the position function keeps.
std::vector<ExMove> PrintLikeJob(uint64_t seed, int count) {
  Rng rng(seed);
  std::vector<ExMove> out;
  double t = 1.0, pos = 0.0, v = 0.0;
  for (int i = 0; i < count; ++i) {
    ExMove m{};
    m.print_time = t;
    m.start_pos = pos;
    if (rng.Chance(0.03)) {
      // Retraction and its return, from rest to rest.
      const double len = rng.Uniform(0.4, 1.5), speed = rng.Uniform(20, 25), accel = 2000;
      for (double dir : {-1.0, 1.0}) {
        const double ta = speed / accel, tc = len / speed - ta;
        out.push_back({t, ta, tc, ta, pos, 0, dir * speed, dir * accel, 0.0});
        t = out.back().end_time();
        pos = out.back().end_pos();
      }
      v = 0;
      if (rng.Chance(0.5)) t += rng.Uniform(0.001, 0.3);  // a pause (a null segment)
      continue;
    }
    const bool tiny = i >= count / 2 && i < count / 2 + 200;
    const double cruise_v = tiny ? 4.0 : rng.Uniform(0.5, 9.0);
    const double accel = rng.Uniform(100, 600);
    const double start_v = v;
    const double end_v = rng.Chance(0.2) ? 0.0 : cruise_v * rng.Uniform(0.3, 1.0);
    m.start_v = start_v;
    m.cruise_v = std::max({cruise_v, start_v, end_v});
    m.accel = accel;
    m.can_pa = rng.Chance(0.95) ? 1.0 : 0.0;
    m.accel_t = (m.cruise_v - start_v) / accel;
    m.decel_t = (m.cruise_v - end_v) / accel;
    m.cruise_t = tiny ? 0.0002 : rng.Uniform(0.0, 1.0) < 0.3 ? rng.Uniform(0.0005, 0.003) : rng.Uniform(0.003, 0.05);
    if (tiny) m.accel_t = m.decel_t = 0;
    out.push_back(m);
    t = m.end_time();
    pos = m.end_pos();
    v = tiny ? m.cruise_v : end_v;
  }
  return out;
}

// FNV-1a over 64-bit values (the bits of doubles, or command values); n counts the
// additions.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ULL;
  uint64_t n = 0;
  void Add(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    AddBits(bits);
    ++n;
  }
  void AddBits(uint64_t bits) {
    for (int i = 0; i < 8; ++i) {
      h ^= (bits >> (8 * i)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  }
};

// The record of the job with smoothing time `smooth_time` (the smoothing time changes
// only with the motion at rest, so each run keeps one).
void StepRecord(double smooth_time, std::ostringstream& out) {
  const std::vector<ExMove> job = PrintLikeJob(57, 2400);
  chelper::trapq* tq = chelper::trapq_alloc();
  for (const ExMove& m : job) {
    chelper::trapq_append(tq, m.print_time, m.accel_t, m.cruise_t, m.decel_t, m.start_pos, 0, 0, 1.0, m.can_pa,
                          0.0, m.start_v, m.cruise_v, m.accel);
  }
  const double end = job.back().end_time();
  chelper::StepperKinematics sk = ExtruderStepperAlloc();
  auto* es = reinterpret_cast<extruder_stepper*>(sk.sk);
  extruder_set_pressure_advance(es, 0.0, 0.04, smooth_time);
  char line[128];
  std::snprintf(line, sizeof line, "smooth_time %g\n", smooth_time);
  out << line;

  // Positions at times inside each segment, in the order the solver asks: forward
  // through a segment, now and then back.
  {
    chelper::itersolve_set_trapq(sk.sk, tq, kStepDist);
    chelper::trapq_check_sentinels(tq);
    Digest d;
    Rng rng(5757);
    for (chelper::move* m = chelper::trapq_first(tq); m != chelper::trapq_tail_sentinel(tq); m = chelper::move_next(m)) {
      if (m->print_time < 1.0) continue;  // the null segment before the job
      for (double f : {0.0, 0.37, 0.81, 1.0}) d.Add(extruder_calc_position(sk.sk, m, f * m->move_t));
      d.Add(extruder_calc_position(sk.sk, m, rng.Uniform(0, m->move_t)));
    }
    std::snprintf(line, sizeof line, "positions %" PRIu64 " fnv %016" PRIx64 "\n", d.n, d.h);
    out << line;
  }

  chelper::steppersyncmgr* ssm = chelper::steppersyncmgr_alloc();
  chelper::steppersync* ss = chelper::steppersyncmgr_alloc_steppersync(ssm);
  chelper::syncemitter* se = chelper::steppersync_alloc_syncemitter(ss, "extruder", 1);
  chelper::CapturingSink sink;
  chelper::stepcompress* sc = chelper::syncemitter_get_stepcompress(se);
  chelper::stepcompress_fill(sc, 0, static_cast<uint32_t>(0.000025 * kMcuFreq), kQueueStep, kSetDir);
  chelper::steppersync_setup_movequeue(ss, &sink, 1024);
  chelper::steppersync_set_time(ss, 0.0, kMcuFreq);
  chelper::itersolve_set_position(sk.sk, 0, 0, 0);
  chelper::syncemitter_set_stepper_kinematics(se, sk.sk);

  // Flushes every 0.1 s; the coefficient changes for segments queued later, as a
  // SET_PRESSURE_ADVANCE between flushes does.
  bool ok = true;
  for (int i = 0;; ++i) {
    const double ft = std::min(1.0 + 0.1 * i, end + 1.0);
    if (i == 40) extruder_set_pressure_advance(es, ft + 0.5, 0.07, smooth_time);
    if (i == 90) extruder_set_pressure_advance(es, ft + 0.5, 0.02, smooth_time);
    if (i == 140) extruder_set_pressure_advance(es, ft + 0.5, 0.0, smooth_time);
    if (i == 170) extruder_set_pressure_advance(es, ft + 0.5, 0.05, smooth_time);
    if (chelper::steppersyncmgr_gen_steps(ssm, ft, ft, ft - 30.0) != nullptr) {
      ok = false;
      break;
    }
    chelper::trapq_finalize_moves(tq, ft - 1.0, ft - 30.0);
    if (ft >= end + 1.0) break;
  }
  out << (ok ? "generated\n" : "step generation failed\n");
  chelper::testing::StepDecoder dec({kQueueStep, kSetDir, kResetClock}, 0);
  // The commands in blocks of one second of their request clocks: a count and a digest
  // of their values per block, so a difference shows where it starts.
  Digest block;
  std::size_t block_steps = 0;
  uint64_t second = 0;
  auto end_block = [&] {
    if (block.n == 0) return;
    std::snprintf(line, sizeof line, "second %" PRIu64 " commands %" PRIu64 " steps %zu fnv %016" PRIx64 "\n", second,
                  block.n, dec.steps().size() - block_steps, block.h);
    out << line;
    block = Digest{};
    block_steps = dec.steps().size();
  };
  for (const chelper::CapturedMessage& m : sink.messages()) {
    const uint64_t at = static_cast<uint64_t>(static_cast<double>(m.req_clock) / kMcuFreq);
    if (at != second) {
      end_block();
      second = at;
    }
    const std::vector<uint32_t> w = chelper::CapturingSink::decode(m);
    for (uint32_t v : w) block.AddBits(v);
    ++block.n;
    if (!dec.feed(w)) out << "decode error: " << dec.error() << "\n";
  }
  end_block();
  std::snprintf(line, sizeof line, "commands %zu steps %zu position %" PRId64 " clock %" PRIu64 "\n",
                sink.messages().size(), dec.steps().size(), dec.position(), dec.clock());
  out << line;

  chelper::steppersyncmgr_free(ssm);
  ExtruderStepperFree(sk);
  chelper::trapq_free(tq);
}

TEST(KinExtruderSteps, PrintLikeJobGivesTheRecordedSteps) {
  std::ostringstream record;
  StepRecord(0.04, record);
  StepRecord(0.06, record);
  const std::string got = record.str();
  std::ifstream in(PRESSURE_ADVANCE_STEPS_FILE);
  ASSERT_TRUE(in) << "cannot read " << PRESSURE_ADVANCE_STEPS_FILE;
  std::stringstream want;
  want << in.rdbuf();
  if (got != want.str()) {
    const std::string path = ::testing::TempDir() + "pressure_advance_steps.txt";
    std::ofstream(path) << got;
    FAIL() << "the steps differ from the record: diff " << path << " " << PRESSURE_ADVANCE_STEPS_FILE;
  }
}

}  // namespace
}  // namespace zelto::extruder

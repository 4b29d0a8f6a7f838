#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/stepcompress.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/test_log.h"
#include "motionhost/internal/chelper/testing/step_decoder.h"

namespace zelto::chelper {
namespace {

constexpr uint32_t kQueueStep = 10;
constexpr uint32_t kSetDir = 11;
constexpr testing::StepTags kTags{kQueueStep, kSetDir, 12};

struct Msg {
  std::vector<uint32_t> w;
  uint64_t min_clock, req_clock;
};

struct StepcompressTest : ::testing::Test {
  list_head msgs;
  stepcompress* sc;
  double freq = 1e6;
  StepcompressTest() {
    list_init(&msgs);
    sc = stepcompress_alloc(&msgs);
    stepcompress_fill(sc, 1, 20, kQueueStep, kSetDir);
    stepcompress_set_time(sc, 0.0, freq);
  }
  ~StepcompressTest() override {
    stepcompress_free(sc);
    message_queue_free(&msgs);
  }
  void set_freq(double f) {
    freq = f;
    stepcompress_set_time(sc, 0.0, f);
  }
  // A step at the given clock (the time is placed mid-tick).
  int step(int dir, double clock) { return stepcompress_append(sc, dir, 0.0, clock / freq); }
  // Takes the messages emitted so far.
  std::vector<Msg> take() {
    std::vector<Msg> out;
    while (!list_empty(&msgs)) {
      queue_message* qm = message_from_node(msgs.root.next);
      list_del(&qm->node);
      Msg m{{}, qm->min_clock, qm->req_clock};
      const uint8_t* p = qm->msg;
      uint32_t v;
      while (p < qm->msg + qm->len && decode_int(&p, qm->msg + qm->len, &v)) m.w.push_back(v);
      out.push_back(m);
      message_free(qm);
    }
    return out;
  }
  std::vector<testing::DecodedStep> decode(const std::vector<Msg>& ms) {
    testing::StepDecoder dec(kTags, 1);
    for (const Msg& m : ms) EXPECT_TRUE(dec.feed(m.w)) << dec.error();
    return dec.steps();
  }
};

TEST_F(StepcompressTest, UniformRunIsOneCommandWithoutAdd) {
  for (int k = 1; k <= 50; k++) ASSERT_EQ(step(1, 100.0 * k), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].w, (std::vector<uint32_t>{kSetDir, 1, 1}));
  EXPECT_EQ(ms[0].min_clock, 0u);
  EXPECT_EQ(ms[1].w, (std::vector<uint32_t>{kQueueStep, 1, 100, 50, 0}));
  EXPECT_EQ(ms[1].min_clock, 0u);
  EXPECT_EQ(ms[1].req_clock, 0u);
  EXPECT_EQ(sc->last_step_clock, 5000u);
  EXPECT_EQ(sc->last_position, 50);
}

TEST_F(StepcompressTest, AcceleratingRunUsesAddAndStaysInsideTheErrorWindow) {
  // Constant acceleration from rest: step k at sqrt(k) * 2000 ticks.
  std::vector<double> exact;
  for (int k = 1; k <= 3000; k++) {
    exact.push_back(2000.0 * std::sqrt(static_cast<double>(k)) + 0.25);
    ASSERT_EQ(step(1, exact.back()), 0);
  }
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  bool saw_add = false;
  for (const Msg& m : ms) {
    if (m.w[0] != kQueueStep) continue;
    const int32_t add = static_cast<int32_t>(m.w[4]);
    EXPECT_GE(add, -32768);
    EXPECT_LE(add, 32767);
    saw_add |= add != 0;
  }
  EXPECT_TRUE(saw_add);
  EXPECT_LT(ms.size(), 300u);  // compressed
  const auto steps = decode(ms);
  ASSERT_EQ(steps.size(), exact.size());
  for (size_t i = 0; i < steps.size(); i++) {
    const double c = static_cast<double>(steps[i].clock);
    const double rounded = std::floor(exact[i] + 0.5);
    ASSERT_LE(c, rounded) << "step " << i << " late";
    ASSERT_GE(c, rounded - 20) << "step " << i << " too early";
  }
}

TEST_F(StepcompressTest, QuickReversalCancelsAsAPair) {
  struct Case {
    double gap;  // ticks between the step and the step back
    size_t steps;
  } cases[] = {{500, 0}, {749, 0}, {760, 2}, {5000, 2}};
  for (const Case& c : cases) {
    stepcompress* fresh = stepcompress_alloc(&msgs);
    stepcompress_fill(fresh, 1, 20, kQueueStep, kSetDir);
    stepcompress_set_time(fresh, 0.0, 1e6);
    std::swap(fresh, sc);
    ASSERT_EQ(step(1, 10000.0), 0);
    ASSERT_EQ(step(0, 10000.0 + c.gap), 0);
    ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
    const auto ms = take();
    EXPECT_EQ(decode(ms).size(), c.steps) << c.gap;
    if (c.steps == 0) {
      EXPECT_TRUE(ms.empty()) << "no direction command either";
      EXPECT_EQ(sc->next_step_dir, 0);
    }
    std::swap(fresh, sc);
    stepcompress_free(fresh);
  }
}

TEST_F(StepcompressTest, DirectionChangeFollowsTheEarlierSteps) {
  for (int k = 1; k <= 3; k++) ASSERT_EQ(step(1, 1000.0 * k), 0);
  for (int k = 1; k <= 3; k++) ASSERT_EQ(step(0, 3000.0 + 1000.0 * k), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].w, (std::vector<uint32_t>{kSetDir, 1, 1}));
  EXPECT_EQ(ms[1].w, (std::vector<uint32_t>{kQueueStep, 1, 1000, 3, 0}));
  EXPECT_EQ(ms[2].w, (std::vector<uint32_t>{kSetDir, 1, 0}));
  EXPECT_EQ(ms[2].req_clock, 3000u);
  EXPECT_EQ(ms[2].min_clock, 0u);
  EXPECT_EQ(ms[3].w, (std::vector<uint32_t>{kQueueStep, 1, 1000, 3, 0}));
  EXPECT_EQ(sc->last_position, 0);
}

TEST_F(StepcompressTest, InvertedDirectionBit) {
  stepcompress_set_invert_sdir(sc, 5);  // any non-zero value inverts
  ASSERT_EQ(step(1, 1000.0), 0);
  ASSERT_EQ(stepcompress_commit(sc), 0);
  // Changing the inversion once the direction is known re-sends the direction.
  stepcompress_set_invert_sdir(sc, 0);
  ASSERT_EQ(step(1, 2000.0), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].w, (std::vector<uint32_t>{kSetDir, 1, 0}));
  EXPECT_EQ(ms[2].w, (std::vector<uint32_t>{kSetDir, 1, 1}));
}

TEST_F(StepcompressTest, FarStepsKeepTheirFullClock) {
  set_freq(16e6);
  ASSERT_EQ(step(1, 1000.0), 0);
  // 900 million ticks: past the far-step limit but inside 32 bits.
  ASSERT_EQ(step(1, 1000.0 + 900e6), 0);
  // 7 billion ticks later: more than 2^32 ticks after the previous step.
  const uint64_t far = 1000 + 900000000ull + 7000000000ull;
  ASSERT_EQ(step(1, static_cast<double>(far)), 0);
  ASSERT_EQ(step(1, static_cast<double>(far + 100)), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[2].w, (std::vector<uint32_t>{kQueueStep, 1, 900000000u, 1, 0}));
  EXPECT_EQ(ms[2].req_clock, 900001000u);
  EXPECT_EQ(ms[2].min_clock, 1000u);
  // The microcontroller works with the low 32 bits of the interval.
  EXPECT_EQ(ms[3].w[2], static_cast<uint32_t>(7000000000ull));
  EXPECT_EQ(ms[3].req_clock, far);
  // The host's own clock did not lose the high bits.
  EXPECT_EQ(ms[4].min_clock, far);
  EXPECT_EQ(sc->last_step_clock, far + 100);
  EXPECT_EQ(stepcompress_find_past_position(sc, far - 1), 2);
  EXPECT_EQ(stepcompress_find_past_position(sc, far), 3);
}

TEST_F(StepcompressTest, PastPositionMatchesTheExecutedSteps) {
  // Up with acceleration, then down.
  for (int k = 1; k <= 400; k++) ASSERT_EQ(step(1, 3000.0 * std::sqrt(static_cast<double>(k))), 0);
  const double top = 3000.0 * std::sqrt(400.0);
  for (int k = 1; k <= 200; k++) ASSERT_EQ(step(0, top + 5000.0 + 300.0 * k), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto steps = decode(take());
  ASSERT_EQ(steps.size(), 600u);
  size_t i = 0;
  int64_t pos = 0;
  for (uint64_t clock = 0; clock <= steps.back().clock + 10; clock++) {
    while (i < steps.size() && steps[i].clock <= clock) pos = steps[i++].position;
    ASSERT_EQ(stepcompress_find_past_position(sc, clock), pos) << "clock " << clock;
  }
  // History extraction: newest first, limited by count and clock range.
  pull_history_steps h[4];
  const int n = stepcompress_extract_old(sc, h, 4, 0, UINT64_MAX);
  ASSERT_EQ(n, 4);
  EXPECT_GT(h[0].first_clock, h[1].first_clock);
  EXPECT_LT(h[0].step_count, 0);
  EXPECT_EQ(h[0].start_position + h[0].step_count, 200);
  EXPECT_EQ(stepcompress_extract_old(sc, h, 4, steps.back().clock, UINT64_MAX), 0);
  EXPECT_EQ(stepcompress_extract_old(sc, h, 4, 0, 1), 0);

  pull_history_steps all[512];
  const int before = stepcompress_extract_old(sc, all, 512, 0, UINT64_MAX);
  stepcompress_history_expire(sc, steps[399].clock);
  const int left = stepcompress_extract_old(sc, all, 512, 0, UINT64_MAX);
  EXPECT_GT(left, 0);
  EXPECT_LT(left, before);
  EXPECT_GT(all[left - 1].last_clock, steps[399].clock);
}

TEST_F(StepcompressTest, ResetAndSetLastPosition) {
  ASSERT_EQ(step(1, 1000.0), 0);
  ASSERT_EQ(stepcompress_reset(sc, 50000), 0);
  EXPECT_EQ(sc->last_step_clock, 50000u);
  EXPECT_EQ(sc->sdir, -1);
  ASSERT_EQ(step(1, 51000.0), 0);  // a new direction command follows the reset
  ASSERT_EQ(stepcompress_set_last_position(sc, 60000, -7), 0);
  const auto ms = take();
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[2].w, (std::vector<uint32_t>{kSetDir, 1, 1}));
  EXPECT_EQ(ms[3].w, (std::vector<uint32_t>{kQueueStep, 1, 1000, 1, 0}));
  EXPECT_EQ(stepcompress_find_past_position(sc, 70000), -7);
  EXPECT_EQ(stepcompress_find_past_position(sc, 51500), 2);
  EXPECT_EQ(stepcompress_find_past_position(sc, 500), 0);
}

TEST_F(StepcompressTest, StepBeforeTheLastCommandIsAnError) {
  LogCapture log;
  ASSERT_EQ(step(1, 10000.0), 0);
  ASSERT_EQ(stepcompress_commit(sc), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  ASSERT_EQ(step(1, 5000.0), 0);
  EXPECT_EQ(stepcompress_flush(sc, UINT64_MAX), -989898989);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("stepcompress o=1 i=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Invalid sequence"), std::string::npos) << lines[0];
  // Nothing was emitted for the bad step; it stays queued.
  EXPECT_EQ(take().size(), 2u);
  EXPECT_EQ(sc->queue_next - sc->queue_pos, 1);
}

TEST_F(StepcompressTest, LongRunsAreSplitAndTheArrayIsReused) {
  // 200000 uniform steps without a flush: the array grows, compresses early and
  // never hands the search more than 65535 steps.
  for (int k = 1; k <= 200000; k++) ASSERT_EQ(step(1, 50.0 * k), 0);
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  const auto ms = take();
  uint64_t total = 0;
  for (const Msg& m : ms) {
    if (m.w[0] != kQueueStep) continue;
    EXPECT_LE(m.w[3], 65535u);
    EXPECT_EQ(m.w[2], 50u);
    total += m.w[3];
  }
  EXPECT_EQ(total, 200000u);
  EXPECT_LE(sc->queue_end - sc->queue, 131072);
}

// The search keeps each queued step's window between flushes, beside the step array.
// Flushes that stop mid-queue leave steps queued while the array is refilled and its
// contents moved to the front, and a new error bound applies to the steps queued before
// it: every step must still land inside its own window (never late, never early by
// more than the error bound or half the gap to the step before).
TEST_F(StepcompressTest, KeptWindowsFollowTheStepsThroughPartialFlushes) {
  std::vector<int64_t> clocks;
  int64_t clock = 0;
  int64_t tightened_at = -1;  // steps emitted before the error bound went from 20 to 3
  uint64_t seed = 7;
  for (int k = 0; k < 60000; k++) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Runs that speed up and slow down, with an uneven tick now and then.
    const int64_t base = 40 + (k / 700 % 2 ? (k % 700) / 7 : 100 - (k % 700) / 7);
    clock += base + static_cast<int64_t>((seed >> 60) % 3);
    clocks.push_back(clock);
    ASSERT_EQ(step(1, static_cast<double>(clock) + 0.25), 0);
    if (k % 997 == 500) {
      // Up to a few hundred steps back: the rest stays queued.
      const int64_t upto = clocks[clocks.size() - 1 - (seed >> 32) % 400];
      ASSERT_EQ(stepcompress_flush(sc, static_cast<uint64_t>(upto)), 0);
    }
    if (k == 30000) {
      ASSERT_EQ(stepcompress_flush(sc, static_cast<uint64_t>(clocks[clocks.size() - 300])), 0);
      tightened_at = sc->last_position;
      stepcompress_fill(sc, 1, 3, kQueueStep, kSetDir);
    }
  }
  ASSERT_EQ(stepcompress_flush(sc, UINT64_MAX), 0);
  ASSERT_LT(tightened_at, 30000 - 100);  // steps were still queued when it changed
  // The array was reused, not grown to hold the whole run.
  EXPECT_LE(sc->queue_end - sc->queue, 4096);
  const auto steps = decode(take());
  ASSERT_EQ(steps.size(), clocks.size());
  int64_t prev_emitted = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    const int64_t c = static_cast<int64_t>(steps[i].clock);
    // The window reaches back half the gap to the step before (the last emitted one
    // for the first step of a command, which is no later), never more than the bound.
    const int64_t bound = static_cast<int64_t>(i) < tightened_at ? 20 : 3;
    const int64_t slack = std::min<int64_t>(bound, (clocks[i] - prev_emitted) / 2);
    ASSERT_LE(c, clocks[i]) << "step " << i << " late";
    ASSERT_GE(c, clocks[i] - slack) << "step " << i << " too early";
    prev_emitted = c;
  }
}

// The solver hands the compressor whole runs of steps in one direction; a run must give
// the commands, clocks and history of the same steps appended one by one. The runs
// here reach the cases the run handles apart: a first step that cancels the pending
// step of the other direction, a direction message, steps too far for the step array,
// an array that fills up and compresses early, and history recycled by expiry.
TEST(StepcompressRunTest, RunsEmitWhatSingleStepsEmit) {
  struct Compressor {
    list_head msgs;
    stepcompress* sc;
    Compressor() {
      list_init(&msgs);
      sc = stepcompress_alloc(&msgs);
      stepcompress_fill(sc, 2, 25, kQueueStep, kSetDir);
      stepcompress_set_time(sc, 0.25, 1e6);
    }
    ~Compressor() {
      stepcompress_free(sc);
      message_queue_free(&msgs);
    }
    std::vector<std::vector<uint64_t>> take() {
      std::vector<std::vector<uint64_t>> out;
      while (!list_empty(&msgs)) {
        queue_message* qm = message_from_node(msgs.root.next);
        list_del(&qm->node);
        out.push_back({qm->min_clock, qm->req_clock, std::vector<uint64_t>(qm->msg, qm->msg + qm->len).size()});
        out.back().insert(out.back().end(), qm->msg, qm->msg + qm->len);
        message_free(qm);
      }
      return out;
    }
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  Compressor single, batched;
  double t = 1.0;
  int dir = 1;
  for (int run = 0; run < 3000; run++) {
    if (uni(rng) < 0.3) dir = !dir;
    // Mostly short runs of steady steps; now and then a run long enough to fill the
    // step array, or one so slow that its steps drift too far from the last command
    // for the array.
    const bool slow = run % 97 == 0;
    std::vector<double> times(slow ? 20000 : 1 + static_cast<std::size_t>(uni(rng) * (run % 50 == 0 ? 90000 : 300)));
    // Sometimes a step back within 750 us, sometimes a pause of minutes (a far step).
    t += uni(rng) < 0.05 ? 400.0 + 600.0 * uni(rng) : 0.0002 + 0.002 * uni(rng);
    const double interval = slow ? 0.05 + 0.05 * uni(rng) : 0.00002 + 0.0005 * uni(rng);
    for (std::size_t i = 0; i < times.size(); i++) {
      times[i] = t;
      t += slow ? interval : interval * (1.0 + 0.1 * std::sin(static_cast<double>(i) * 0.01));
    }
    for (double st : times) ASSERT_EQ(stepcompress_append(single.sc, dir, 0.25, st - 0.25), 0);
    std::vector<double> rel(times.size());
    for (std::size_t i = 0; i < times.size(); i++) rel[i] = times[i] - 0.25;
    ASSERT_EQ(stepcompress_append_run(batched.sc, dir, 0.25, rel.data(), static_cast<int>(rel.size())), 0);
    if (run % 7 == 0) {
      for (Compressor* c : {&single, &batched}) {
        const uint64_t clock = static_cast<uint64_t>((t - 0.25) * 1e6);
        ASSERT_EQ(stepcompress_flush(c->sc, clock), 0);
        stepcompress_history_expire(c->sc, clock - 500000);
      }
      ASSERT_EQ(single.take(), batched.take()) << "run " << run;
      const uint64_t probe = static_cast<uint64_t>((t - 0.25 - 0.3) * 1e6);
      ASSERT_EQ(stepcompress_find_past_position(single.sc, probe), stepcompress_find_past_position(batched.sc, probe));
    }
  }
  for (Compressor* c : {&single, &batched}) ASSERT_EQ(stepcompress_flush(c->sc, UINT64_MAX), 0);
  EXPECT_EQ(single.take(), batched.take());
  EXPECT_EQ(single.sc->last_position, batched.sc->last_position);
  EXPECT_EQ(single.sc->last_step_clock, batched.sc->last_step_clock);
}

}  // namespace
}  // namespace zelto::chelper

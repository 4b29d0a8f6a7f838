#include "motionhost/internal/toolhead/lookahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/move.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::toolhead {
namespace {

constexpr double kSqrt2Minus1 = 0.41421356237309515;

// The limits a tool head with the given printer options hands its moves.
class FakeToolHead : public MoveToolHead {
 public:
  FakeToolHead(double max_velocity, double max_accel, double square_corner_velocity = 5.0,
               double min_cruise_ratio = 0.5) {
    limits_.max_velocity = max_velocity;
    limits_.max_accel = max_accel;
    limits_.junction_deviation = square_corner_velocity * square_corner_velocity * kSqrt2Minus1 / max_accel;
    limits_.mcr_pseudo_accel = (1.0 - min_cruise_ratio) * max_accel;
  }
  const PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<ExtraAxisPtr>& MoveExtraAxes() const override { return axes_; }
  std::string MoveKinematicsName() const override { return "*corexy.CoreXYKinematics"; }

  PlannerLimits limits_;
  std::vector<ExtraAxisPtr> axes_;
};

// An extra axis that caps every junction at a fixed squared speed.
class CappingAxis : public ExtraAxis {
 public:
  explicit CappingAxis(double cap_v2) : cap_v2_(cap_v2) {}
  double CalcJunction(const Move&, const Move&, int axis_index) override {
    seen_index = axis_index;
    return cap_v2_;
  }
  common::Status CheckMove(Move&, int) override { return common::Ok(); }
  std::string GetName() const override { return "capper"; }
  void ProcessMove(double, const Move&, int) override {}
  int seen_index = -1;

 private:
  double cap_v2_;
};

using logging::testing::CaptureLog;

using Pos = std::vector<double>;
Pos V(const MoveCoords& c) { return Pos(c.begin(), c.end()); }

TEST(NewMove, BuildsKinematicExtruderOnlyAndEmptyMoves) {
  FakeToolHead th(100.0, 3000.0);
  {
    // 3-4-0 triangle with E motion, requested faster than the tool head allows.
    Move m = NewMove(&th, {0, 0, 0, 0}, {3, 4, 0, 1}, 500.0);
    EXPECT_TRUE(m.IsKinematicMove);
    EXPECT_DOUBLE_EQ(m.MoveDV, 5.0);
    EXPECT_EQ(V(m.AxesDV), (Pos{3, 4, 0, 1}));
    ASSERT_EQ(m.AxesRV.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(m.AxesRV[i], (Pos{0.6, 0.8, 0, 0.2})[i], 1e-15);
    EXPECT_DOUBLE_EQ(m.MaxCruiseV2, 100.0 * 100.0);
    EXPECT_DOUBLE_EQ(m.MinMoveT, 5.0 / 100.0);
    EXPECT_DOUBLE_EQ(m.Accel, 3000.0);
    EXPECT_DOUBLE_EQ(m.DeltaV2, 2 * 5.0 * 3000.0);
    EXPECT_DOUBLE_EQ(m.McrDeltaV2, 2 * 5.0 * 1500.0);
    EXPECT_DOUBLE_EQ(m.NextJunctionV2, 999999999.9);
    EXPECT_DOUBLE_EQ(m.JunctionDeviation, th.limits_.junction_deviation);
  }
  {
    // Below the kinematic threshold the head stays put and the extruder sets the pace,
    // even above the tool head's velocity limit.
    Move m = NewMove(&th, {1, 2, 3, 0}, {1 + 1e-10, 2, 3, -2}, 150.0);
    EXPECT_FALSE(m.IsKinematicMove);
    EXPECT_EQ(V(m.EndPosV), (Pos{1, 2, 3, -2}));
    EXPECT_EQ(V(m.AxesDV), (Pos{0, 0, 0, -2}));
    EXPECT_DOUBLE_EQ(m.MoveDV, 2.0);
    EXPECT_EQ(V(m.AxesRV), (Pos{0, 0, 0, -1}));
    EXPECT_DOUBLE_EQ(m.Accel, 99999999.9);
    EXPECT_DOUBLE_EQ(m.MaxCruiseV2, 150.0 * 150.0);
  }
  {
    Move m = NewMove(&th, {1, 2, 3, 4}, {1, 2, 3, 4}, 50.0);
    EXPECT_EQ(m.MoveDV, 0.0);
    EXPECT_EQ(m.MinMoveT, 0.0);
    EXPECT_EQ(V(m.AxesRV), (Pos{0, 0, 0, 0}));
  }
  {
    // An end list shorter than the start holds the missing coordinates still.
    Move m = NewMove(&th, {0, 0, 0, 7}, {10, 0, 0}, 50.0);
    EXPECT_EQ(V(m.EndPosV), (Pos{10, 0, 0, 7}));
    EXPECT_EQ(m.AxesD(), (std::array<double, 4>{10, 0, 0, 0}));
  }
  {
    // More coordinates than a move keeps inline.
    Move m = NewMove(&th, {0, 0, 0, 1, 2, 3, 4, 5}, {0, 4, 0, 2, 2, 1, 4, 9}, 50.0);
    EXPECT_EQ(V(m.StartPosV), (Pos{0, 0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(V(m.EndPosV), (Pos{0, 4, 0, 2, 2, 1, 4, 9}));
    EXPECT_EQ(V(m.AxesDV), (Pos{0, 4, 0, 1, 0, -2, 0, 4}));
    EXPECT_EQ(m.MoveDV, 4.0);
    EXPECT_EQ(V(m.AxesRV), (Pos{0, 1, 0, 0.25, 0, -0.5, 0, 1}));
  }
}

TEST(NewMove, LimitSpeedOnlyLowers) {
  FakeToolHead th(100.0, 3000.0);
  Move m = NewMove(&th, {0, 0, 0, 0}, {10, 0, 0, 0}, 80.0);
  m.LimitSpeed(200.0, 5000.0);
  EXPECT_DOUBLE_EQ(m.MaxCruiseV2, 80.0 * 80.0);
  EXPECT_DOUBLE_EQ(m.Accel, 3000.0);
  m.LimitSpeed(20.0, 1000.0);
  EXPECT_DOUBLE_EQ(m.MaxCruiseV2, 400.0);
  EXPECT_DOUBLE_EQ(m.MinMoveT, 0.5);
  EXPECT_DOUBLE_EQ(m.DeltaV2, 2 * 10.0 * 1000.0);
  // The minimum-cruise-ratio budget never exceeds the real one.
  EXPECT_DOUBLE_EQ(m.McrDeltaV2, 2 * 10.0 * 1000.0);
  m.LimitNextJunctionSpeed(30.0);
  m.LimitNextJunctionSpeed(40.0);
  EXPECT_DOUBLE_EQ(m.NextJunctionV2, 900.0);
}

struct JunctionCase {
  const char* name;
  Pos a_end, b_end;  // a from the origin, b from a_end
  double expected_v;
};

TEST(CalcJunction, CornerReversalCollinearAndExtruderOnly) {
  FakeToolHead th(300.0, 3000.0, 5.0);
  const JunctionCase cases[] = {
      // 90 degrees at full acceleration: exactly the square corner velocity.
      {"corner", {100, 0, 0, 0}, {100, 100, 0, 0}, 5.0},
      {"reversal", {100, 0, 0, 0}, {0, 0, 0, 0}, 0.0},
      // Straight on: only the reachable speed of the first move (it starts at 0) and
      // the cruise limit count.
      {"collinear long", {100, 0, 0, 0}, {200, 0, 0, 0}, 300.0},
      {"collinear short", {1, 0, 0, 0}, {2, 0, 0, 0}, std::sqrt(2 * 1.0 * 3000.0)},
      {"extruder only next", {100, 0, 0, 0}, {100, 0, 0, 5}, 0.0},
  };
  for (const auto& c : cases) {
    Move a = NewMove(&th, {0, 0, 0, 0}, c.a_end, 300.0);
    Move b = NewMove(&th, c.a_end, c.b_end, 300.0);
    b.CalcJunction(a);
    EXPECT_NEAR(std::sqrt(b.MaxStartV2), c.expected_v, 1e-9) << c.name;
    EXPECT_LE(b.MaxMcrStartV2, b.MaxStartV2) << c.name;
  }
  {
    // A shallow 10 degree turn between short moves at a generous square corner
    // velocity is bounded by the centripetal term of the moves, not the deviation one.
    FakeToolHead wide(300.0, 3000.0, 10.0);
    Move a = NewMove(&wide, {0, 0, 0, 0}, {0.2, 0, 0, 0}, 300.0);
    a.MaxStartV2 = 1e6;  // arriving fast
    const double t = 10.0 * M_PI / 180.0;
    Move b = NewMove(&wide, {0.2, 0, 0, 0}, {0.2 + 0.2 * std::cos(t), 0.2 * std::sin(t), 0, 0}, 300.0);
    b.CalcJunction(a);
    // Half the angle between the reversed incoming and the outgoing direction.
    const double sin_d2 = std::sqrt(0.5 * (1 + std::cos(t)));
    const double cos_d2 = std::sqrt(0.5 * (1 - std::cos(t)));
    const double centripetal = a.DeltaV2 * 0.25 * sin_d2 / cos_d2;
    const double deviation = 3000.0 * wide.limits_.junction_deviation * sin_d2 / (1 - sin_d2);
    ASSERT_LT(centripetal, deviation);
    EXPECT_NEAR(b.MaxStartV2, centripetal, 1e-6);
  }
}

TEST(CalcJunction, MinimumCruiseRatioStartGrowsWithThePreviousMove) {
  FakeToolHead th(300.0, 3000.0);
  Move a = NewMove(&th, {0, 0, 0, 0}, {1, 0, 0, 0}, 300.0);
  Move b = NewMove(&th, {1, 0, 0, 0}, {3, 0, 0, 0}, 300.0);
  b.CalcJunction(a);
  // What the first millimetre can add at the pseudo acceleration, not what the second
  // move could.
  EXPECT_DOUBLE_EQ(b.MaxStartV2, 2 * 1.0 * 3000.0);
  EXPECT_DOUBLE_EQ(b.MaxMcrStartV2, 2 * 1.0 * 1500.0);
}

TEST(CalcJunction, ExtraAxesAndNextJunctionLimit) {
  FakeToolHead th(300.0, 3000.0);
  auto capper = std::make_shared<CappingAxis>(49.0);
  th.axes_.push_back(capper);
  Move a = NewMove(&th, {0, 0, 0, 0}, {100, 0, 0, 1}, 300.0);
  Move b = NewMove(&th, {100, 0, 0, 1}, {200, 0, 0, 2}, 300.0);
  b.CalcJunction(a);
  EXPECT_DOUBLE_EQ(b.MaxStartV2, 49.0);
  EXPECT_EQ(capper->seen_index, 3);

  th.axes_.clear();
  a.LimitNextJunctionSpeed(12.0);
  b.CalcJunction(a);
  EXPECT_DOUBLE_EQ(b.MaxStartV2, 144.0);
}

TEST(SetJunction, TrapezoidCoversTheMoveAtItsAcceleration) {
  FakeToolHead th(300.0, 1000.0);
  Move m = NewMove(&th, {0, 0, 0, 0}, {0, 20, 0, 0}, 300.0);
  m.SetJunction(10.0 * 10.0, 50.0 * 50.0, 20.0 * 20.0);
  EXPECT_DOUBLE_EQ(m.StartV, 10.0);
  EXPECT_DOUBLE_EQ(m.CruiseV, 50.0);
  EXPECT_DOUBLE_EQ(m.EndV, 20.0);
  const double accel_d = m.StartV * m.AccelT + 0.5 * 1000.0 * m.AccelT * m.AccelT;
  const double decel_d = m.CruiseV * m.DecelT - 0.5 * 1000.0 * m.DecelT * m.DecelT;
  EXPECT_NEAR(m.StartV + 1000.0 * m.AccelT, m.CruiseV, 1e-9);
  EXPECT_NEAR(m.CruiseV - 1000.0 * m.DecelT, m.EndV, 1e-9);
  EXPECT_NEAR(accel_d + m.CruiseV * m.CruiseT + decel_d, 20.0, 1e-9);
  EXPECT_NEAR(m.MoveTime(), m.AccelT + m.CruiseT + m.DecelT, 0);
}

TEST(MoveError, TextFormatKindAndLogLine) {
  auto log = std::make_shared<CaptureLog>();
  logging::SetOutput(log);
  FakeToolHead th(300.0, 3000.0);
  Move m = NewMove(&th, {0, 0, 0, 0}, {1.5, -2, 1000000, 0.25}, 100.0);
  const common::Error def = m.MoveError();
  const common::Error custom = m.MoveError("Must home axis first");
  logging::SetOutput(nullptr);
  EXPECT_EQ(def.Message(), "Move out of range: 1.500 -2.000 1000000.000 [0.250]");
  EXPECT_EQ(custom.Message(), "Must home axis first: 1.500 -2.000 1000000.000 [0.250]");
  EXPECT_TRUE(custom.Is(errors::kCommandError));
  // The error catalogue knows the move error by its format.
  EXPECT_EQ(custom.Format(), "%s: %.3f %.3f %.3f [%.3f]");
  EXPECT_NE(log->lines.find("Rejected move: reason=Must home axis first start=[0 0 0 0] end=[1.5 -2 1e+06 0.25] "
                            "kinematics=*corexy.CoreXYKinematics limits=? axis_minimum=? axis_maximum=?\n"),
            std::string::npos)
      << log->lines;
}

class LookAheadTest : public ::testing::Test {
 protected:
  FakeToolHead th_{300.0, 3000.0, 5.0, 0.5};
  LookAheadQueue q_;
  Pos pos_{0, 0, 0, 0};

  bool Add(Pos to, double speed = 300.0) {
    Move m = NewMove(&th_, pos_, to, speed);
    pos_ = to;
    return q_.AddMove(std::move(m));
  }
};

TEST_F(LookAheadTest, FullFlushOfOneMovePlansStandstillToStandstill) {
  Add({1, 0, 0, 0});
  std::vector<Move> out = q_.Flush(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(q_.IsEmpty());
  const Move& m = out[0];
  EXPECT_EQ(m.StartV, 0.0);
  EXPECT_EQ(m.EndV, 0.0);
  // A short move peaks where the minimum cruise ratio allows: half of it cruising.
  EXPECT_NEAR(m.CruiseV * m.CruiseT, 0.5, 1e-9);
  EXPECT_NEAR(m.CruiseV, std::sqrt(0.25 * 2 * 1.0 * 3000.0), 1e-9);

  // A long move cruises at the velocity limit.
  Add({1, 200, 0, 0});
  out = q_.Flush(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].CruiseV, 300.0);
}

// The queue reuses its storage across flushes; over a long stream with lazy flushes of
// every size, every move comes out once and in order, whatever the queue's length.
TEST_F(LookAheadTest, ReusedStorageReleasesEveryMoveOnceInOrder) {
  std::vector<double> ends;
  std::vector<Move> out;
  int added = 0;
  for (int i = 1; i <= 5000; ++i) {
    // Runs of short and long moves with corners, so that peaks come at varied spacing.
    const double step = (i / 37) % 3 == 0 ? 0.2 : 5.0;
    Pos to = pos_;
    to[(i / 11) % 2] += step;
    ++added;
    if (Add(to)) {
      q_.Flush(true, out);
      for (const Move& m : out) ends.push_back(m.EndPosV[0] + m.EndPosV[1]);
    }
  }
  q_.Flush(false, out);
  for (const Move& m : out) ends.push_back(m.EndPosV[0] + m.EndPosV[1]);
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(added));
  EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
  EXPECT_TRUE(std::adjacent_find(ends.begin(), ends.end()) == ends.end());
  EXPECT_TRUE(q_.IsEmpty());
}

// The projection of a full flush reads the queue where it is: after any mix of moves
// and lazy flushes it gives, bit for bit, the end that a full flush of a copy gives,
// and leaves the queue as it was.
TEST_F(LookAheadTest, FullFlushEndMatchesAFlushOfACopy) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> step(-4.0, 4.0);
  std::vector<Move> out;
  for (int i = 0; i < 600; ++i) {
    Pos to = pos_;
    to[0] += step(rng);
    to[1] += step(rng);
    to[3] += 0.05;
    if (Add(to, i % 7 == 0 ? 40.0 : 300.0)) q_.Flush(true, out);
    if (i % 50 != 49) continue;
    const double start = 12.25 + i;
    LookAheadQueue copy = q_;
    double want = start;
    for (const Move& m : copy.Flush(false)) want += m.AccelT + m.CruiseT + m.DecelT;
    const std::size_t queued = q_.Size();
    ASSERT_EQ(q_.FullFlushEnd(start), want) << i;
    ASSERT_EQ(q_.Size(), queued);
  }
}

// Moves released in place stay where they are, unchanged, while more moves are queued
// and flushed, even when the queue needs new storage, and when it is reset (a timing
// callback of a released move may do either).
TEST_F(LookAheadTest, MovesReleasedInPlaceOutliveLaterQueueing) {
  for (int i = 1; i <= 40; ++i) Add({10.0 * i, (i % 2) * 10.0, 0, 0});
  const ReleasedMoves held = q_.FlushInPlace(false);
  ASSERT_EQ(held.size(), 40u);
  std::vector<std::pair<double, double>> want;
  for (const Move& m : held) want.emplace_back(m.EndPosV[0], m.CruiseV);
  std::size_t released = 0;
  for (int i = 0; i < 3000; ++i) {
    Pos to = pos_;
    to[i % 2] += 2.0;
    if (Add(to)) released += q_.FlushInPlace(true).size();
    if (i == 20) {
      q_.Reset();
      pos_ = {0, 0, 0, 0};
    }
  }
  released += q_.FlushInPlace(false).size();
  EXPECT_GT(released, 2000u);
  ASSERT_EQ(held.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(held[i].EndPosV[0], want[i].first) << i;
    EXPECT_EQ(held[i].CruiseV, want[i].second) << i;
  }
}

TEST_F(LookAheadTest, EmptyFlushOnlyResetsTheFlushTime) {
  q_.SetFlushTime(1.0);
  EXPECT_TRUE(q_.Flush(true).empty());
  EXPECT_TRUE(q_.Flush(false).empty());
  EXPECT_DOUBLE_EQ(q_.JunctionFlush(), 0.15);
  EXPECT_EQ(q_.GetLast(), nullptr);
}

TEST_F(LookAheadTest, LazyFlushDueAfterEnoughMinimumMoveTime) {
  q_.SetFlushTime(1.0);
  // The first move never counts, however long it takes.
  EXPECT_FALSE(Add({1000, 0, 0, 0}, 10.0));
  // Each further move of 100 mm at 250 mm/s adds 0.4 s.
  EXPECT_FALSE(Add({1100, 0, 0, 0}, 250.0));
  EXPECT_FALSE(Add({1200, 0, 0, 0}, 250.0));
  EXPECT_TRUE(Add({1300, 0, 0, 0}, 250.0));
  EXPECT_EQ(q_.GetLast()->EndPosV[0], 1300.0);
}

TEST_F(LookAheadTest, LazyFlushWithOnlyAcceleratingMovesReleasesNothing) {
  for (int i = 1; i <= 6; ++i) Add({0.5 * i, 0, 0, 0});
  EXPECT_TRUE(q_.Flush(true).empty());
  EXPECT_EQ(q_.Size(), 6u);
  EXPECT_DOUBLE_EQ(q_.JunctionFlush(), 0.15);
}

TEST_F(LookAheadTest, LazyFlushStopsBeforeTheLastPeak) {
  // A square of long sides: every side accelerates out of a 5 mm/s corner and
  // decelerates into the next, so every side is a speed peak.
  Add({100, 0, 0, 0});
  Add({100, 100, 0, 0});
  Add({0, 100, 0, 0});
  Add({0, 0, 0, 0});
  std::vector<Move> out = q_.Flush(true);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(q_.Size(), 1u);
  EXPECT_EQ(out[0].StartV, 0.0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(out[i].CruiseV, 300.0);
    EXPECT_NEAR(out[i].EndV, 5.0, 1e-9) << i;
  }
  EXPECT_NEAR(out[1].StartV, 5.0, 1e-9);
  // The side still queued starts where the last released one ended.
  out = q_.Flush(false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].StartV, 5.0, 1e-9);
  EXPECT_EQ(out[0].EndV, 0.0);
}

TEST_F(LookAheadTest, ExtruderOnlyMoveStopsTheHeadOnBothSides) {
  Add({100, 0, 0, 0});
  Add({100, 0, 0, 5}, 30.0);
  Add({200, 0, 0, 5});
  std::vector<Move> out = q_.Flush(false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].EndV, 0.0);
  EXPECT_EQ(out[1].StartV, 0.0);
  EXPECT_EQ(out[1].EndV, 0.0);
  EXPECT_DOUBLE_EQ(out[1].CruiseV, 30.0);
  EXPECT_EQ(out[2].StartV, 0.0);
}

// Plans random paths the way the tool head does (lazy flushes when due, a full flush
// at the end) and checks that the released trapezoids form one feasible motion, and
// that a lazy flush released only moves whose speeds no later move could change: the
// plan equals the one made by holding every move back for a single full flush.
TEST_F(LookAheadTest, RandomPathsPlanFeasibleContinuousMotion) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> step(-3.0, 3.0);
  std::uniform_real_distribution<double> speed(5.0, 400.0);
  std::uniform_int_distribution<int> kind(0, 9);
  for (int path = 0; path < 20; ++path) {
    pos_ = {0, 0, 0, 0};
    std::vector<Move> planned;
    LookAheadQueue held;
    for (int i = 0; i < 400; ++i) {
      Pos to = pos_;
      const int k = kind(rng);
      if (k == 0) {
        to[3] += 1.0;  // extruder only
      } else {
        to[0] += step(rng);
        to[1] += step(rng);
        if (k == 1) to[2] += 0.2;
        to[3] += 0.05;
      }
      Move m = NewMove(&th_, pos_, to, speed(rng));
      if (k == 2) m.LimitSpeed(20.0, 500.0);
      if (k == 3) m.LimitNextJunctionSpeed(2.0);
      pos_ = to;
      held.AddMove(Move(m));
      if (q_.AddMove(std::move(m))) {
        for (Move& f : q_.Flush(true)) planned.push_back(std::move(f));
      }
    }
    for (Move& f : q_.Flush(false)) planned.push_back(std::move(f));
    const std::vector<Move> at_once = held.Flush(false);
    ASSERT_EQ(planned.size(), 400u);
    ASSERT_EQ(at_once.size(), 400u);
    ASSERT_TRUE(q_.IsEmpty());
    EXPECT_EQ(planned.front().StartV, 0.0);
    EXPECT_EQ(planned.back().EndV, 0.0);
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const Move& m = planned[i];
      const double tol = 1e-6 * std::max(1.0, m.CruiseV);
      EXPECT_LE(m.StartV, m.CruiseV + tol) << path << "/" << i;
      EXPECT_LE(m.EndV, m.CruiseV + tol) << path << "/" << i;
      EXPECT_LE(m.StartV * m.StartV, m.MaxStartV2 * (1 + 1e-9) + 1e-9) << path << "/" << i;
      EXPECT_LE(m.CruiseV * m.CruiseV, m.MaxCruiseV2 * (1 + 1e-9)) << path << "/" << i;
      EXPECT_GE(m.AccelT, -1e-12);
      EXPECT_GE(m.CruiseT, -1e-12);
      EXPECT_GE(m.DecelT, -1e-12);
      const double d = m.StartV * m.AccelT + 0.5 * m.Accel * m.AccelT * m.AccelT + m.CruiseV * m.CruiseT +
                       m.CruiseV * m.DecelT - 0.5 * m.Accel * m.DecelT * m.DecelT;
      EXPECT_NEAR(d, m.MoveDV, 1e-6 * std::max(1.0, m.MoveDV)) << path << "/" << i;
      if (i + 1 < planned.size()) {
        EXPECT_NEAR(m.EndV, planned[i + 1].StartV, tol) << path << "/" << i;
      }
      EXPECT_DOUBLE_EQ(m.StartV, at_once[i].StartV) << path << "/" << i;
      EXPECT_DOUBLE_EQ(m.CruiseV, at_once[i].CruiseV) << path << "/" << i;
      EXPECT_DOUBLE_EQ(m.EndV, at_once[i].EndV) << path << "/" << i;
    }
  }
}

}  // namespace
}  // namespace zelto::toolhead

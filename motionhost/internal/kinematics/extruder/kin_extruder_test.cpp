#include "motionhost/internal/kinematics/extruder/kin_extruder.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/chelper/itersolve.h"

namespace zelto::extruder {
namespace {

// One constant-acceleration segment of the filament, as the extruder queues it.
struct Seg {
  double print_time, move_t, start_pos, start_v, accel, advance_flag;
  double Pos(double t) const { return start_pos + (start_v + 0.5 * accel * t) * t; }
  double Vel(double t) const { return start_v + accel * t; }
};

// A queue of segments and the same motion as plain numbers, for the reference.
class Queue {
 public:
  Queue() : tq_(chelper::trapq_alloc()) {}
  ~Queue() { chelper::trapq_free(tq_); }
  void Add(Seg s) {
    chelper::trapq_append(tq_, s.print_time, s.accel > 0 ? s.move_t : 0, s.accel == 0 ? s.move_t : 0,
                          s.accel < 0 ? s.move_t : 0, s.start_pos, 0, 0, 1, s.advance_flag, 0, s.start_v,
                          s.accel >= 0 ? s.Vel(s.move_t) : s.start_v, std::fabs(s.accel));
    segs_.push_back(s);
  }
  // The queued segment holding the absolute time t, and the time within it.
  std::pair<chelper::move*, double> Find(double t) {
    for (chelper::move* m = chelper::trapq_first(tq_); m != chelper::trapq_tail_sentinel(tq_); m = chelper::move_next(m)) {
      if (t >= m->print_time && t < m->print_time + m->move_t) return {m, t - m->print_time};
    }
    return {nullptr, 0};
  }
  // The plain position and the coefficient-weighted velocity at absolute time t; the
  // position holds still outside the segments.
  double Advanced(double t, const std::vector<std::pair<double, double>>& pa_list) const {
    const Seg* in = nullptr;
    for (const auto& s : segs_) {
      if (t >= s.print_time && t < s.print_time + s.move_t) in = &s;
    }
    if (in == nullptr) {
      if (t < segs_.front().print_time) return segs_.front().start_pos;
      const Seg& last = segs_.back();
      return last.Pos(last.move_t);
    }
    double pa = 0;
    if (in->advance_flag != 0) {
      for (const auto& [coef, from] : pa_list) {
        if (in->print_time >= from) pa = coef;
      }
    }
    const double local = t - in->print_time;
    return in->Pos(local) + pa * in->Vel(local);
  }

  chelper::trapq* tq_;
  std::vector<Seg> segs_;
};

// The triangle-weighted average by composite Simpson integration.
double Reference(const Queue& q, double t, double hst, const std::vector<std::pair<double, double>>& pa_list) {
  const int n = 40000;
  const double a = t - hst, h = 2 * hst / n;
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double x = a + i * h;
    const double w = (hst - std::fabs(x - t)) * q.Advanced(x, pa_list);
    sum += w * (i == 0 || i == n ? 1 : (i % 2 == 1 ? 4 : 2));
  }
  return sum * h / 3 / (hst * hst);
}

class KinExtruderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sk_ = ExtruderStepperAlloc();
    ASSERT_TRUE(sk_);
    es_ = reinterpret_cast<extruder_stepper*>(sk_.sk);
  }
  void TearDown() override { ExtruderStepperFree(sk_); }
  double At(Queue& q, double t) {
    auto [m, local] = q.Find(t);
    EXPECT_NE(m, nullptr) << "no segment at " << t;
    return m ? extruder_calc_position(&es_->sk, m, local) : NAN;
  }
  chelper::StepperKinematics sk_;
  extruder_stepper* es_ = nullptr;
};

// An extruding line (accelerate, cruise, decelerate) with head motion, an
// extrude-only retraction and a second line, with the window crossing every joint.
void PrintLike(Queue& q) {
  q.Add({10.0, 0.1, 0.0, 0.0, 20.0, 1});        // accelerate to 2 mm/s
  q.Add({10.1, 0.3, 0.1, 2.0, 0.0, 1});         // cruise
  q.Add({10.4, 0.1, 0.7, 2.0, -20.0, 1});       // decelerate
  q.Add({10.5, 0.05, 0.8, 0.0, -160.0, 0});     // retraction, no advance
  q.Add({10.55, 0.05, 0.6, -8.0, 160.0, 0});
  q.Add({10.6, 0.2, 0.4, 0.0, 10.0, 1});        // the next line
  q.Add({10.8, 1.0, 0.6, 2.0, 0.0, 1});
  chelper::trapq_check_sentinels(q.tq_);
}

TEST_F(KinExtruderTest, MatchesNumericalIntegrationAcrossSegments) {
  Queue q;
  PrintLike(q);
  for (double pa : {0.0, 0.05}) {
    for (double smooth : {0.04, 0.2}) {
      extruder_set_pressure_advance(es_, 0, pa, smooth);
      const std::vector<std::pair<double, double>> list{{pa, 0.0}};
      for (double t = 9.95; t < 11.6; t += 0.0137) {
        EXPECT_NEAR(At(q, t), Reference(q, t, smooth / 2, list), 1e-9) << "pa=" << pa << " smooth=" << smooth
                                                                          << " t=" << t;
      }
    }
  }
}

// Short segments, the window covering many of them whole, then a stretch of segments so
// short that the window covers more than the record keeps: the sums the record keeps
// give, bit for bit, what a cold record gives at every time, in any order of asking,
// agree with the numerical integral, and a change of the queue is seen at once.
TEST_F(KinExtruderTest, KeptNeighbourSumsChangeNoPosition) {
  Queue q;
  chelper::itersolve_set_trapq(&es_->sk, q.tq_, 0.01);
  // Speed continuous (the numerical reference needs a smooth integrand): up, hold,
  // down, hold.
  double t = 10.0, pos = 0.0, v = 1.0;
  for (int i = 0; i < 400; ++i) {
    const double dur = i >= 100 && i < 300 ? 0.0002 : 0.003;
    const double accel = (i % 4 == 0 ? 40.0 : (i % 4 == 2 ? -40.0 : 0.0)) * 0.003 / dur;
    q.Add({t, dur, pos, v, accel, 1.0});
    pos = q.segs_.back().Pos(dur);
    v = q.segs_.back().Vel(dur);
    t += dur;
  }
  chelper::trapq_check_sentinels(q.tq_);
  extruder_set_pressure_advance(es_, 0, 0.04, 0.04);
  const std::vector<std::pair<double, double>> list{{0.04, 0.0}};
  auto cold = [&](double at) {
    es_->pa_generation++;
    return At(q, at);
  };
  std::vector<double> times;
  for (double at = 10.05; at < t - 0.05; at += 0.0007) times.push_back(at);
  for (std::size_t i = 0; i < times.size(); i += 3) std::swap(times[i], times[times.size() - 1 - i]);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double at = times[i];
    const double kept = At(q, at);
    ASSERT_EQ(kept, cold(at)) << at;
    ASSERT_EQ(At(q, at), kept) << at;
    if (i % 25 == 0) {
      ASSERT_NEAR(kept, Reference(q, at, 0.02, list), 1e-9) << at;
    }
  }
  // A segment added at the end changes the last answers; the record notices.
  const double near_end = t - 0.01;
  (void)At(q, near_end);
  q.Add({t, 0.05, pos, 3.0, 0.0, 1.0});
  chelper::trapq_check_sentinels(q.tq_);
  EXPECT_EQ(At(q, near_end), cold(near_end));
}

TEST_F(KinExtruderTest, CoefficientChangeAppliesFromItsPrintTimeAndBlends) {
  Queue q;
  PrintLike(q);
  extruder_set_pressure_advance(es_, 0, 0.02, 0.04);
  // Same window: the new coefficient is added for segments starting at 10.6 or later.
  extruder_set_pressure_advance(es_, 10.6, 0.08, 0.04);
  EXPECT_EQ(extruder_pa_list_length(es_), 3);
  const std::vector<std::pair<double, double>> list{{0.02, 0.0}, {0.08, 10.6}};
  for (double t = 10.0; t < 11.0; t += 0.011) {
    EXPECT_NEAR(At(q, t), Reference(q, t, 0.02, list), 1e-9) << "t=" << t;
  }
  // A long cruise far from its ends: position plus coefficient times velocity.
  EXPECT_NEAR(At(q, 11.3), q.segs_.back().Pos(0.5) + 0.08 * 2.0, 1e-12);
}

TEST_F(KinExtruderTest, OffGivesThePlainPositionAndPruningKeepsTheNewest) {
  Queue q;
  PrintLike(q);
  for (double t : {10.05, 10.25, 10.52, 10.7}) {
    auto [m, local] = q.Find(t);
    ASSERT_NE(m, nullptr);
    EXPECT_DOUBLE_EQ(extruder_calc_position(&es_->sk, m, local), m->start_pos.x + chelper::move_get_distance(m, local));
  }
  // A smoothing time of 0 switches advance off but adds no entry; the windows follow.
  extruder_set_pressure_advance(es_, 5, 0.05, 0.0);
  EXPECT_EQ(extruder_pa_list_length(es_), 1);
  EXPECT_EQ(es_->sk.gen_steps_pre_active, 0.0);
  extruder_set_pressure_advance(es_, 5, 0.05, 0.04);
  extruder_set_pressure_advance(es_, 6, 0.06, 0.04);
  extruder_set_pressure_advance(es_, 7, 0.06, 0.04);  // unchanged coefficient: no entry
  EXPECT_EQ(extruder_pa_list_length(es_), 3);
  EXPECT_DOUBLE_EQ(es_->sk.gen_steps_post_active, 0.02);
  // Once stepping has passed, entries that no later segment can reach are dropped,
  // the newest always stays.
  es_->sk.last_flush_time = 100;
  extruder_set_pressure_advance(es_, 100, 0.06, 0.04);
  EXPECT_EQ(extruder_pa_list_length(es_), 1);
  EXPECT_NEAR(At(q, 11.3), q.segs_.back().Pos(0.5) + 0.06 * 2.0, 1e-12);
}

}  // namespace
}  // namespace zelto::extruder

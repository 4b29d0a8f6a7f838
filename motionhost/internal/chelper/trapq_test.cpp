#include <gtest/gtest.h>

#include <vector>

#include "motionhost/internal/chelper/trapq.h"

namespace zelto::chelper {
namespace {

struct Seg {
  double print_time, move_t, start_v, half_accel, x;
  bool operator==(const Seg&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "{" << s.print_time << ", " << s.move_t << ", " << s.start_v << ", " << s.half_accel
            << ", " << s.x << "}";
}

// The pending segments between the sentinels.
std::vector<Seg> pending(trapq* tq) {
  std::vector<Seg> out;
  for (move* m = trapq_first(tq); m != trapq_tail_sentinel(tq); m = move_next(m)) {
    out.push_back({m->print_time, m->move_t, m->start_v, m->half_accel, m->start_pos.x});
  }
  return out;
}

std::vector<Seg> history(trapq* tq) {
  std::vector<Seg> out;
  for (list_node* n = tq->history.root.next; n != &tq->history.root; n = n->next) {
    const move* m = move_from_node(n);
    out.push_back({m->print_time, m->move_t, m->start_v, m->half_accel, m->start_pos.x});
  }
  return out;
}

struct TrapqTest : ::testing::Test {
  trapq* tq = trapq_alloc();
  ~TrapqTest() override { trapq_free(tq); }
  // A move along +X starting at x.
  void append(double t, double at, double ct, double dt, double x, double sv, double cv, double a) {
    trapq_append(tq, t, at, ct, dt, x, 0, 0, 1, 0, 0, sv, cv, a);
  }
};

// Released segments are reused for later ones: in steady motion the queue's storage
// stays bounded, and a reused segment carries nothing of its earlier life (a null
// segment filling a gap has no speed, whatever the segment it reuses had).
TEST_F(TrapqTest, ReleasedSegmentsAreReusedClean) {
  double t = 1.0;
  for (int i = 0; i < 20000; ++i) {
    append(t, 0.01, 0.01, 0.01, i, 0, 5, 500);
    t += 0.03;
    if (i % 100 == 99) trapq_finalize_moves(tq, t - 0.5, t - 1.0);
  }
  EXPECT_LE(tq->spare_count, kTrapqSpareMoves);
  EXPECT_GT(tq->spare_count, 0);
  trapq_finalize_moves(tq, t + 10, t + 10);
  EXPECT_EQ(history(tq).size(), 1u);  // the newest kept as the position
  const int spare = tq->spare_count;
  const double start = t + 5.0;
  append(start, 1.0, 0, 0, 0, 0, 10, 10);
  EXPECT_EQ(tq->spare_count, spare - 2);
  EXPECT_EQ(pending(tq), (std::vector<Seg>{{start - 1.0, start - (start - 1.0), 0, 0, 0}, {start, 1.0, 0, 5, 0}}));
}

TEST_F(TrapqTest, AppendSplitsTrapezoidsAndFillsGaps) {
  struct Case {
    const char* name;
    double first_time;
    std::vector<Seg> want;
  } cases[] = {
      // The first gap is bounded to one second...
      {"late start", 10.0, {{9.0, 1.0, 0, 0, 0}, {10.0, 1.0, 0, 5, 0}}},
      // ...unless the head sentinel is less than a second away.
      {"early start", 0.8, {{-1.0, 1.8, 0, 0, 0}, {0.8, 1.0, 0, 5, 0}}},
  };
  for (const Case& c : cases) {
    trapq* q = trapq_alloc();
    trapq_append(q, c.first_time, 1.0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10, 10);
    std::swap(q, tq);
    EXPECT_EQ(pending(tq), c.want) << c.name;
    std::swap(q, tq);
    trapq_free(q);
  }
}

TEST_F(TrapqTest, PhasesAndNullSegments) {
  append(1.0, 1.0, 2.0, 1.0, 0.0, 0.0, 10.0, 10.0);  // accel, cruise, decel
  append(5.0, 0.5, 0.0, 0.5, 30.0, 0.0, 5.0, 10.0);  // no gap, no cruise
  append(6.5, 0.0, 1.0, 0.0, 32.5, 0.0, 2.0, 0.0);   // 0.5 s gap, cruise only
  append(8.0, 0.0, 0.0, 0.0, 40.0, 1.0, 1.0, 1.0);   // all zero: nothing
  const std::vector<Seg> want = {
      {-1.0, 2.0, 0, 0, 0.0},     // null segment from the head to the first move
      {1.0, 1.0, 0, 5, 0.0},      // accel
      {2.0, 2.0, 10, 0, 5.0},     // cruise starts where accel ended
      {4.0, 1.0, 10, -5, 25.0},   // decel
      {5.0, 0.5, 0, 5, 30.0},     // accel
      {5.5, 0.5, 5, -5, 31.25},   // decel starts at cruise_v
      {6.0, 0.5, 0, 0, 32.5},     // gap at the next move's start
      {6.5, 1.0, 2, 0, 32.5},
  };
  EXPECT_EQ(pending(tq), want);

  // The tail sentinel is stale until refreshed, then sits at the end of the motion.
  EXPECT_EQ(trapq_tail_sentinel(tq)->print_time, 0.0);
  trapq_check_sentinels(tq);
  EXPECT_EQ(trapq_tail_sentinel(tq)->print_time, 7.5);
  EXPECT_EQ(trapq_tail_sentinel(tq)->start_pos.x, 34.5);
  EXPECT_EQ(trapq_tail_sentinel(tq)->move_t, kNeverTime);
}

TEST_F(TrapqTest, FinalizeRetiresWholeSegmentsAndKeepsNewestHistory) {
  append(1.0, 1.0, 2.0, 1.0, 0.0, 0.0, 10.0, 10.0);
  trapq_check_sentinels(tq);
  trapq_finalize_moves(tq, 1.5, 0.0);  // inside the accel phase
  EXPECT_EQ(pending(tq).size(), 3u);   // only the null segment went, and it left no history
  EXPECT_TRUE(history(tq).empty());

  trapq_finalize_moves(tq, 4.0, 0.0);  // accel and cruise end by 4.0
  EXPECT_EQ(history(tq), (std::vector<Seg>{{2.0, 2.0, 10, 0, 5.0}, {1.0, 1.0, 0, 5, 0.0}}));
  trapq_finalize_moves(tq, 4.0, 2.0);  // accel ended by 2.0: trimmed
  EXPECT_EQ(history(tq).size(), 1u);

  trapq_finalize_moves(tq, kNeverTime, 100.0);  // everything; the newest entry stays
  EXPECT_TRUE(pending(tq).empty());
  EXPECT_EQ(history(tq), (std::vector<Seg>{{4.0, 1.0, 10, -5, 25.0}}));
  EXPECT_EQ(trapq_tail_sentinel(tq)->print_time, kNeverTime);
  EXPECT_EQ(move_next(trapq_head_sentinel(tq)), trapq_tail_sentinel(tq));
}

TEST_F(TrapqTest, SetPositionCutsHistoryAtTheMarker) {
  append(1.0, 1.0, 2.0, 1.0, 0.0, 0.0, 10.0, 10.0);
  trapq_set_position(tq, 2.5, 7.0, 8.0, 9.0);  // in the middle of the cruise
  EXPECT_TRUE(pending(tq).empty());
  EXPECT_EQ(history(tq), (std::vector<Seg>{{2.5, 0.0, 0, 0, 7.0}, {2.0, 0.5, 10, 0, 5.0}, {1.0, 1.0, 0, 5, 0.0}}));
  const move* marker = move_from_node(tq->history.root.next);
  EXPECT_EQ(marker->start_pos.y, 8.0);
  EXPECT_EQ(marker->start_pos.z, 9.0);
  EXPECT_EQ(marker->axes_r.x, 0.0);
}

TEST_F(TrapqTest, ExtractOldNewestFirstWithoutNullSegments) {
  append(1.0, 1.0, 2.0, 1.0, 0.0, 0.0, 10.0, 10.0);
  append(6.0, 1.0, 0.0, 0.0, 30.0, 0.0, 10.0, 10.0);  // a gap from 5 to 6
  trapq_check_sentinels(tq);
  trapq_finalize_moves(tq, 3.0, 0.0);  // the accel phase moves to history
  trapq_set_position(tq, 8.0, 35.0, 0, 0);
  append(9.0, 1.0, 0.0, 0.0, 35.0, 0.0, 10.0, 10.0);
  trapq_check_sentinels(tq);

  pull_move p[10];
  const int n = trapq_extract_old(tq, p, 10, 0.0, 100.0);
  std::vector<double> starts;
  for (int i = 0; i < n; i++) starts.push_back(p[i].print_time);
  // Pending: 9.0 (the gap before it is skipped); history: the marker at 8.0, then the
  // finalised segments newest first.
  EXPECT_EQ(starts, (std::vector<double>{9.0, 8.0, 6.0, 4.0, 2.0, 1.0}));
  EXPECT_EQ(p[0].accel, 10.0);
  EXPECT_EQ(p[0].start_x, 35.0);
  EXPECT_EQ(p[0].x_r, 1.0);

  // Range limits: a range covering only the gap sees nothing of the pending list.
  EXPECT_EQ(trapq_extract_old(tq, p, 10, 5.2, 5.8), 0);
  EXPECT_EQ(trapq_extract_old(tq, p, 2, 0.0, 100.0), 2);
  EXPECT_EQ(trapq_extract_old(tq, p, 10, 4.5, 6.5), 2);  // 6.0 and the decel at 4.0
  EXPECT_EQ(trapq_extract_old(tq, p, 0, 0.0, 100.0), 0);
}

TEST(MoveFormulas, DistanceAndCoord) {
  move m{};
  m.start_v = 2.0;
  m.half_accel = 3.0;
  m.start_pos.x = 1.0;
  m.start_pos.y = 2.0;
  m.axes_r.x = 0.6;
  m.axes_r.y = -0.8;
  EXPECT_DOUBLE_EQ(move_get_distance(&m, 2.0), 16.0);
  const coord c = move_get_coord(&m, 2.0);
  EXPECT_DOUBLE_EQ(c.x, 1.0 + 0.6 * 16.0);
  EXPECT_DOUBLE_EQ(c.y, 2.0 - 0.8 * 16.0);
  EXPECT_EQ(c.z, 0.0);
  EXPECT_EQ(c.axis[1], c.y);
}

}  // namespace
}  // namespace zelto::chelper

// The planner's results that decide print time, checked bit for bit against a committed
// table. The print-time calculator and the board must reach the same times from the
// same moves, on a 64-bit build machine and on the 32-bit board alike: the test runs on
// both, and a difference in one bit of one speed or phase time fails it.
//
// Set LOOKAHEAD_UPDATE_GOLDEN=1 to rewrite the table after a deliberate change to the
// planner, then read the difference before keeping it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/toolhead/lookahead.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {
namespace {

class PlanToolHead : public MoveToolHead {
 public:
  PlanToolHead(double max_velocity, double max_accel, double square_corner_velocity, double min_cruise_ratio) {
    limits_.max_velocity = max_velocity;
    limits_.max_accel = max_accel;
    limits_.junction_deviation =
        square_corner_velocity * square_corner_velocity * (std::sqrt(2.0) - 1.0) / max_accel;
    limits_.mcr_pseudo_accel = (1.0 - min_cruise_ratio) * max_accel;
  }
  const PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<ExtraAxisPtr>& MoveExtraAxes() const override { return axes_; }
  std::string MoveKinematicsName() const override { return "*cartesian.CartesianKinematics"; }

 private:
  PlannerLimits limits_;
  std::vector<ExtraAxisPtr> axes_;
};

struct Step {
  std::vector<double> to;
  double speed;
  double limit_speed = 0;     // LimitSpeed(limit_speed, limit_accel) when set
  double limit_accel = 0;
  double next_junction = 0;   // LimitNextJunctionSpeed when set
};

std::string Hex(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Plans a path as the tool head does (a lazy flush whenever the queue says one is due,
// a full flush at the end) and writes one line per planned move and the path's total.
void PlanPath(const std::string& name, PlanToolHead& th, const std::vector<Step>& steps, std::ostream& out) {
  LookAheadQueue q;
  q.SetFlushTime(1.0);
  std::vector<double> pos(4, 0.0);
  std::vector<Move> planned;
  for (const Step& s : steps) {
    Move m = NewMove(&th, pos, s.to, s.speed);
    if (s.limit_speed > 0) m.LimitSpeed(s.limit_speed, s.limit_accel);
    if (s.next_junction > 0) m.LimitNextJunctionSpeed(s.next_junction);
    pos = s.to;
    if (q.AddMove(std::move(m))) {
      for (Move& f : q.Flush(true)) planned.push_back(std::move(f));
    }
  }
  for (Move& f : q.Flush(false)) planned.push_back(std::move(f));
  double print_time = 0.0;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const Move& m = planned[i];
    out << name << " " << i << " v " << Hex(m.StartV) << " " << Hex(m.CruiseV) << " " << Hex(m.EndV) << " t "
        << Hex(m.AccelT) << " " << Hex(m.CruiseT) << " " << Hex(m.DecelT) << "\n";
    print_time += m.MoveTime();
  }
  out << name << " print_time " << Hex(print_time) << "\n";
}

// Paths of short segments, the kind a sliced curve gives, from a fixed seed. The
// generator's raw output is mapped with plain arithmetic, so the paths stay the same
// whatever the standard library's distributions do.
std::vector<Step> SlicedPath(std::uint32_t seed, int count) {
  std::mt19937 rng(seed);
  auto unit = [&] { return static_cast<double>(rng()) / 4294967296.0; };
  std::vector<Step> steps;
  std::vector<double> pos(4, 0.0);
  for (int i = 0; i < count; ++i) {
    Step s;
    const std::uint32_t kind = rng() % 10;
    s.to = pos;
    if (kind == 0) {
      s.to[3] += 1.0;  // extruder only
    } else {
      s.to[0] += 6.0 * unit() - 3.0;
      s.to[1] += 6.0 * unit() - 3.0;
      if (kind == 1) s.to[2] += 0.2;
      s.to[3] += 0.05;
    }
    s.speed = 5.0 + 395.0 * unit();
    if (kind == 2) {
      s.limit_speed = 20.0;
      s.limit_accel = 500.0;
    }
    if (kind == 3) s.next_junction = 2.0;
    pos = s.to;
    steps.push_back(std::move(s));
  }
  return steps;
}

std::string PlanTable() {
  std::ostringstream out;
  PlanToolHead th(300.0, 3000.0, 5.0, 0.5);
  PlanPath("short", th, {{{1, 0, 0, 0}, 300}}, out);
  PlanPath("long", th, {{{1, 200, 0, 0}, 300}}, out);
  PlanPath("square", th, {{{100, 0, 0, 0}, 300}, {{100, 100, 0, 0}, 300}, {{0, 100, 0, 0}, 300}, {{0, 0, 0, 0}, 300}},
           out);
  PlanPath("extrude_only", th, {{{100, 0, 0, 0}, 300}, {{100, 0, 0, 5}, 30}, {{200, 0, 0, 5}, 300}}, out);
  PlanPath("straight", th,
           {{{1000, 0, 0, 0}, 10}, {{1100, 0, 0, 0}, 250}, {{1200, 0, 0, 0}, 250}, {{1300, 0, 0, 0}, 250}}, out);
  PlanPath("sliced_a", th, SlicedPath(42, 200), out);
  PlanToolHead fast(500.0, 10000.0, 8.0, 0.0);
  PlanPath("sliced_b", fast, SlicedPath(7, 200), out);
  return out.str();
}

TEST(LookAheadPlans, MatchTheCommittedTableBitForBit) {
  const std::string table = PlanTable();
  if (std::getenv("LOOKAHEAD_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(LOOKAHEAD_PLANS_FILE, std::ios::binary | std::ios::trunc) << table;
  }
  std::ifstream in(LOOKAHEAD_PLANS_FILE, std::ios::binary);
  ASSERT_TRUE(in) << LOOKAHEAD_PLANS_FILE;
  std::stringstream committed;
  committed << in.rdbuf();
  // Line by line, so a failure names the first move that differs.
  std::istringstream want(committed.str());
  std::istringstream got(table);
  std::string want_line;
  std::string got_line;
  int line = 0;
  while (true) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    ++line;
    if (!more_want && !more_got) break;
    ASSERT_EQ(got_line, want_line) << "line " << line << " of " << LOOKAHEAD_PLANS_FILE;
  }
}

}  // namespace
}  // namespace zelto::toolhead

// The planner's throughput: tiny segments on curves through the look-ahead queue, the
// way the tool head feeds it (each move built where it waits in the queue, a lazy flush
// whenever one is due, a full flush at the end). A 300 mm/s print of 0.2 mm segments
// needs 1 500 moves per second.
//
// Beside it, its yardstick: the same chords planned by a flat-array two-pass planner
// (each move's numbers in plain arrays, a backward pass over the junction speeds and a
// forward pass over the released moves, with the same flushes), which must come to the
// same print time. The counter vs_flat is the yardstick's time over the planner's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "motionhost/internal/toolhead/lookahead.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {
namespace {

constexpr double kSqrt2Minus1 = 0.41421356237309515;
constexpr double kMaxVelocity = 300.0;
constexpr double kMaxAccel = 3000.0;
constexpr double kJunctionDeviation = 5.0 * 5.0 * kSqrt2Minus1 / kMaxAccel;
constexpr double kMcrPseudoAccel = 0.5 * kMaxAccel;
constexpr double kSpeed = 250.0;

// An extruder that adds no junction limit of its own.
class PassiveExtruder : public ExtraAxis {
 public:
  double CalcJunction(const Move&, const Move& move, int) override { return move.MaxCruiseV2; }
  common::Status CheckMove(Move&, int) override { return common::Ok(); }
  std::string GetName() const override { return "extruder"; }
  void ProcessMove(double, const Move&, int) override {}
};

class BenchToolHead : public MoveToolHead {
 public:
  BenchToolHead() {
    limits_.max_velocity = kMaxVelocity;
    limits_.max_accel = kMaxAccel;
    limits_.junction_deviation = kJunctionDeviation;
    limits_.mcr_pseudo_accel = kMcrPseudoAccel;
    axes_.push_back(std::make_shared<PassiveExtruder>());
  }
  const PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<ExtraAxisPtr>& MoveExtraAxes() const override { return axes_; }
  std::string MoveKinematicsName() const override { return "bench"; }

 private:
  PlannerLimits limits_;
  std::vector<ExtraAxisPtr> axes_;
};

// One lap of a closed curve of 0.2 mm chords whose radius swings between 5 and 35 mm,
// so that corners range from gentle to sharp.
std::vector<std::vector<double>> CurveLap() {
  std::vector<std::vector<double>> pts;
  double angle = 0.0;
  double x = 20.0, y = 0.0;
  while (angle < 2 * M_PI) {
    const double r = 20.0 + 15.0 * std::sin(5.0 * angle);
    pts.push_back({100.0 + x, 100.0 + y, 0.2, 0.0});
    angle += 0.2 / r;
    x = r * std::cos(angle);
    y = r * std::sin(angle);
  }
  return pts;
}

// The planner as the tool head drives it; returns the print time of all moves.
double PlanWithQueue(BenchToolHead& th, const std::vector<std::vector<double>>& lap, std::int64_t count) {
  LookAheadQueue q;
  double print_seconds = 0.0;
  std::vector<double> pos = lap[0], next = lap[0];
  double e = 0.0;
  std::size_t idx = 1;
  for (std::int64_t i = 0; i < count; ++i) {
    std::copy(lap[idx].begin(), lap[idx].end(), next.begin());
    e += 0.01;
    next[3] = e;
    if (++idx == lap.size()) idx = 0;
    BuildMove(q.BuildNext(), &th, pos, next, kSpeed);
    std::swap(pos, next);
    if (q.AddBuilt()) {
      for (const Move& f : q.FlushInPlace(true)) print_seconds += f.MoveTime();
    }
  }
  for (const Move& f : q.FlushInPlace(false)) print_seconds += f.MoveTime();
  return print_seconds;
}

// The yardstick: the same moves and flushes over flat arrays, one number per array
// element, the arithmetic of the planner's.
class FlatPlanner {
 public:
  double Plan(const std::vector<std::vector<double>>& lap, std::int64_t count) {
    Clear();
    double print_seconds = 0.0;
    double junction_flush = kDefaultJunctionFlush;
    const std::vector<double>* prev = &lap[0];
    std::size_t idx = 1;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::vector<double>& next = lap[idx];
      if (++idx == lap.size()) idx = 0;
      Add(*prev, next);
      prev = &next;
      const std::size_t n = move_d_.size();
      if (n - head_ == 1) continue;
      Junction(n - 1);
      junction_flush -= min_move_t_[n - 1];
      if (junction_flush <= 0.0) {
        junction_flush = kDefaultJunctionFlush;
        print_seconds += Flush(true);
      }
    }
    return print_seconds + Flush(false);
  }

 private:
  void Clear() {
    for (auto* v : {&move_d_, &rx_, &ry_, &rz_, &max_start_v2_, &max_cruise_v2_, &delta_v2_, &max_mcr_start_v2_,
                    &mcr_delta_v2_, &min_move_t_, &start_v2_, &cruise_v2_, &next_start_v2_}) {
      v->clear();
    }
    has_cruise_.clear();
    head_ = 0;
  }

  void Add(const std::vector<double>& from, const std::vector<double>& to) {
    const double dx = to[0] - from[0], dy = to[1] - from[1], dz = to[2] - from[2];
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    const double inv = 1.0 / d;
    const double velocity = std::min(kSpeed, kMaxVelocity);
    move_d_.push_back(d);
    rx_.push_back(dx * inv);
    ry_.push_back(dy * inv);
    rz_.push_back(dz * inv);
    min_move_t_.push_back(d / velocity);
    max_start_v2_.push_back(0.0);
    max_cruise_v2_.push_back(velocity * velocity);
    delta_v2_.push_back(kMaxAccel * 2.0 * d);
    max_mcr_start_v2_.push_back(0.0);
    mcr_delta_v2_.push_back(2.0 * d * kMcrPseudoAccel);
    start_v2_.push_back(0.0);
    cruise_v2_.push_back(0.0);
    next_start_v2_.push_back(0.0);
    has_cruise_.push_back(0);
  }

  void Junction(std::size_t i) {
    const std::size_t p = i - 1;
    double max_start_v2 = std::min({max_cruise_v2_[i], max_cruise_v2_[p], kNoJunctionLimitV2,
                                    max_start_v2_[p] + delta_v2_[p]});
    max_start_v2 = std::min(max_start_v2, max_cruise_v2_[i]);
    const double cos_theta = -(rx_[i] * rx_[p] + ry_[i] * ry_[p] + rz_[i] * rz_[p]);
    const double sin_d2 = std::sqrt(std::max(0.5 * (1.0 - cos_theta), 0.0));
    const double cos_d2 = std::sqrt(std::max(0.5 * (1.0 + cos_theta), 0.0));
    const double one_minus_sin_d2 = 1.0 - sin_d2;
    if (one_minus_sin_d2 > 0.0 && cos_d2 > 0.0) {
      const double r_jd = sin_d2 / one_minus_sin_d2;
      const double quarter_tan = (0.25 * sin_d2) / cos_d2;
      max_start_v2 = std::min({max_start_v2, kMaxAccel * (kJunctionDeviation * r_jd),
                               kMaxAccel * (kJunctionDeviation * r_jd), delta_v2_[i] * quarter_tan,
                               delta_v2_[p] * quarter_tan});
    }
    max_start_v2_[i] = max_start_v2;
    max_mcr_start_v2_[i] = std::min(max_start_v2, max_mcr_start_v2_[p] + mcr_delta_v2_[p]);
  }

  // Backward pass over the queued moves, forward pass over the released ones; returns
  // their print time and drops them.
  double Flush(bool lazy) {
    const std::size_t n = move_d_.size() - head_;
    if (n == 0) return 0.0;
    bool update_flush_count = lazy;
    std::size_t flush_count = n;
    double next_start_v2 = 0.0, next_mcr_start_v2 = 0.0, peak_cruise_v2 = 0.0;
    std::size_t pending = 0;
    for (std::size_t k = n; k-- > 0;) {
      const std::size_t i = head_ + k;
      const double reachable_start_v2 = next_start_v2 + delta_v2_[i];
      const double start_v2 = std::min(max_start_v2_[i], reachable_start_v2);
      ++pending;
      double cruise_v2 = 0.0;
      char has_cruise = 0;
      const double reach_mcr = next_mcr_start_v2 + mcr_delta_v2_[i];
      const double mcr_start_v2 = std::min(max_mcr_start_v2_[i], reach_mcr);
      if (mcr_start_v2 < reach_mcr) {
        if (mcr_start_v2 + mcr_delta_v2_[i] > next_mcr_start_v2 || pending > 1) {
          if (update_flush_count && peak_cruise_v2 != 0.0) {
            flush_count = k + pending;
            update_flush_count = false;
          }
          peak_cruise_v2 = (mcr_start_v2 + reach_mcr) * 0.5;
        }
        cruise_v2 = std::min({(start_v2 + reachable_start_v2) * 0.5, max_cruise_v2_[i], peak_cruise_v2});
        has_cruise = 1;
        pending = 0;
      }
      start_v2_[i] = start_v2;
      cruise_v2_[i] = cruise_v2;
      has_cruise_[i] = has_cruise;
      next_start_v2_[i] = next_start_v2;
      next_start_v2 = start_v2;
      next_mcr_start_v2 = mcr_start_v2;
    }
    if (update_flush_count || flush_count == 0) return 0.0;
    double seconds = 0.0, prev_cruise_v2 = 0.0;
    const double half_inv_accel = 0.5 / kMaxAccel;
    for (std::size_t k = 0; k < flush_count; ++k) {
      const std::size_t i = head_ + k;
      const double cruise_v2 = has_cruise_[i] ? cruise_v2_[i] : std::min(prev_cruise_v2, start_v2_[i]);
      const double s2 = std::min(start_v2_[i], cruise_v2), e2 = std::min(next_start_v2_[i], cruise_v2);
      const double accel_d = (cruise_v2 - s2) * half_inv_accel, decel_d = (cruise_v2 - e2) * half_inv_accel;
      const double sv = std::sqrt(s2), cv = std::sqrt(cruise_v2), ev = std::sqrt(e2);
      seconds += accel_d / ((sv + cv) * 0.5) + (move_d_[i] - accel_d - decel_d) / cv + decel_d / ((ev + cv) * 0.5);
      prev_cruise_v2 = cruise_v2;
    }
    head_ += flush_count;
    if (head_ >= 4096) Compact();
    return seconds;
  }

  // Drops the released moves from the front of every array.
  void Compact() {
    const auto drop = static_cast<std::ptrdiff_t>(head_);
    for (auto* v : {&move_d_, &rx_, &ry_, &rz_, &max_start_v2_, &max_cruise_v2_, &delta_v2_, &max_mcr_start_v2_,
                    &mcr_delta_v2_, &min_move_t_, &start_v2_, &cruise_v2_, &next_start_v2_}) {
      v->erase(v->begin(), v->begin() + drop);
    }
    has_cruise_.erase(has_cruise_.begin(), has_cruise_.begin() + drop);
    head_ = 0;
  }

  std::vector<double> move_d_, rx_, ry_, rz_, max_start_v2_, max_cruise_v2_, delta_v2_, max_mcr_start_v2_,
      mcr_delta_v2_, min_move_t_, start_v2_, cruise_v2_, next_start_v2_;
  std::vector<char> has_cruise_;
  std::size_t head_ = 0;
};

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_LookAheadCurves(benchmark::State& state) {
  const std::int64_t moves_per_iteration = state.range(0);
  BenchToolHead th;
  const auto lap = CurveLap();
  FlatPlanner flat;
  double print_seconds = 0.0, flat_seconds = 0.0;
  double planner_s = 0.0, flat_s = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    print_seconds = PlanWithQueue(th, lap, moves_per_iteration);
    planner_s += SecondsSince(t0);
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    flat_seconds = flat.Plan(lap, moves_per_iteration);
    flat_s += SecondsSince(t1);
    state.ResumeTiming();
  }
  // The yardstick only counts if it planned the same motion.
  if (std::fabs(print_seconds - flat_seconds) > 1e-6 * print_seconds) {
    state.SkipWithError("the flat planner planned other times");
    return;
  }
  state.SetItemsProcessed(state.iterations() * moves_per_iteration);
  state.counters["print_seconds"] = print_seconds;
  state.counters["vs_flat"] = flat_s / planner_s;
}
// An iteration is a quarter of a second or so: at the default minimum the figure came
// from two or three of them and swung by half on a loaded machine. Two seconds still
// keep the test command's single pass short.
BENCHMARK(BM_LookAheadCurves)->Arg(1000000)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::toolhead

// The planner's throughput: tiny segments on curves through the look-ahead queue, the
// way the tool head feeds it (a lazy flush whenever one is due, a full flush at the
// end). A 300 mm/s print of 0.2 mm segments needs 1 500 moves per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "motionhost/internal/toolhead/lookahead.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::toolhead {
namespace {

constexpr double kSqrt2Minus1 = 0.41421356237309515;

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
    limits_.max_velocity = 300.0;
    limits_.max_accel = 3000.0;
    limits_.junction_deviation = 5.0 * 5.0 * kSqrt2Minus1 / 3000.0;
    limits_.mcr_pseudo_accel = 0.5 * 3000.0;
    axes_.push_back(std::make_shared<PassiveExtruder>());
  }
  PlannerLimits MoveLimits() const override { return limits_; }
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

void BM_LookAheadCurves(benchmark::State& state) {
  const std::int64_t moves_per_iteration = state.range(0);
  BenchToolHead th;
  const auto lap = CurveLap();
  double checksum = 0.0;
  for (auto _ : state) {
    LookAheadQueue q;
    std::vector<double> pos = lap[0];
    double e = 0.0;
    std::size_t idx = 1;
    for (std::int64_t i = 0; i < moves_per_iteration; ++i) {
      std::vector<double> next = lap[idx];
      e += 0.01;
      next[3] = e;
      if (++idx == lap.size()) idx = 0;
      Move m = NewMove(&th, pos, next, 250.0);
      pos = std::move(next);
      if (q.AddMove(std::move(m))) {
        for (const Move& f : q.Flush(true)) checksum += f.MoveTime();
      }
    }
    for (const Move& f : q.Flush(false)) checksum += f.MoveTime();
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * moves_per_iteration);
  state.counters["print_seconds"] = checksum / static_cast<double>(state.iterations());
}
// An iteration is a quarter of a second or so: at the default minimum the figure came
// from two or three of them and swung by half on a loaded machine. Two seconds still
// keep the test command's single pass short.
BENCHMARK(BM_LookAheadCurves)->Arg(1000000)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelto::toolhead

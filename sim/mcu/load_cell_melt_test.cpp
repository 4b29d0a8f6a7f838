// The melt's back-pressure in the board's load-cell readings: an extruder motor that
// feeds filament lifts the reading by the model's counts per mm/s, the pressure lags
// the feed by its time constant and falls back once the motor stops; a retraction pulls
// the reading below the unloaded counts. Driven over the real link: the host's step
// commands, the converter's bulk stream.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "sim/mcu/board_test_util.h"
#include "sim/mcu/simmcu.h"

namespace sim::mcu {
namespace {

using namespace board_test;  // NOLINT(google-build-using-namespace): the board helpers

constexpr int kFeed = 0, kDlc = 1;
// 1 µm of filament a step, a step every 100 µs: 10 mm/s while the motor runs.
constexpr double kMmPerStep = 0.001;
constexpr int kStepTicks = 1600;
constexpr int kSampleTicks = 16000;  // a reading every millisecond
constexpr double kMelt = 50;         // counts per mm/s: 500 at the feed above
constexpr double kLag = 0.02;        // s

class LoadCellMelt : public ::testing::Test {
 protected:
  void SetUp() override { zelto::chelper::set_log_callback(QuietLog); }
  void TearDown() override { zelto::chelper::set_log_callback(nullptr); }

  // The motor and the converter; the converter samples from now on.
  static void Configure(Board& b) {
    b.Configure(2, {"config_stepper oid=0 step_pin=PA6 dir_pin=PA7 invert_step=0 step_pulse_ticks=32 ignore_dir=0",
                    "config_dlc oid=1 sensor_pin=PB7"});
    b.Send("query_dlc oid=" + std::to_string(kDlc) + " rest_ticks=" + std::to_string(kSampleTicks));
  }
  // `steps` steps in direction `dir` from `clock` on.
  static void Run(Board& b, std::uint64_t clock, int dir, int steps) {
    b.SendAll({"reset_step_clock oid=0 clock=" + U32(clock), "set_next_step_dir oid=0 dir=" + std::to_string(dir),
               "queue_step oid=0 interval=" + std::to_string(kStepTicks) + " count=" + std::to_string(steps) +
                   " add=0"});
  }
  // Every reading streamed until the board's clock passed `until`, by the full clock
  // (the stream stamps the low 32 bits; the test's runs are far shorter than a wrap,
  // so a stamp above `until`'s low bits comes from before the last wrap).
  static std::map<std::uint64_t, int> Readings(Board& b, std::uint64_t until) {
    b.WaitClock(until + b.Ticks(0.05));
    std::map<std::uint64_t, int> out;
    const std::uint64_t wrap = std::uint64_t{1} << 32;
    const std::uint64_t high = until & ~(wrap - 1);
    for (const Params& m : b.TakeAll("sensor_bulk_data")) {
      const auto& data = m.at("data").ByteList();
      for (std::size_t i = 0; i + 6 <= data.size(); i += 6) {
        std::uint32_t c = 0;
        for (int k = 0; k < 4; ++k) c |= static_cast<std::uint32_t>(data[i + k]) << (8 * k);
        std::uint64_t clock = high | c;
        if (clock > until + b.Ticks(0.05) && clock >= wrap) clock -= wrap;
        out[clock] = data[i + 4] | (data[i + 5] << 8);
      }
    }
    return out;
  }
  // The reading nearest to `clock`.
  static int At(const std::map<std::uint64_t, int>& readings, std::uint64_t clock) {
    auto it = readings.lower_bound(clock);
    if (it == readings.end()) {
      ADD_FAILURE() << "no reading at " << clock;
      return -1;
    }
    return it->second;
  }
};

TEST_F(LoadCellMelt, TheFeedLiftsTheReadingWithALagAndTheRetractionPullsItDown) {
  Board b;
  Configure(b);
  ASSERT_EQ(b.mcu().Control("loadcell PB7 base 8000 spring 0 feed PA6:" + std::to_string(kMmPerStep) +
                            " melt " + std::to_string(kMelt) + " lag " + std::to_string(kLag)),
            "ok");
  const std::uint64_t start = b.mcu().Clock() + b.Ticks(0.2);
  const std::uint64_t run = b.Ticks(0.3);  // 15 lags: the pressure has settled
  Run(b, start, 1, static_cast<int>(run / kStepTicks));
  const std::uint64_t back = start + run + b.Ticks(0.3);
  Run(b, back, 0, static_cast<int>(run / kStepTicks));
  const auto readings = Readings(b, back + run + b.Ticks(0.3));

  struct Case {
    const char* when;
    std::uint64_t clock;
    double counts;
    double within;
  };
  const double lift = kMelt * kMmPerStep * b.Ticks(1) / kStepTicks;  // 500
  for (const Case& c : std::vector<Case>{
           {"at rest before the feed", start - b.Ticks(0.05), 8000, 1},
           {"one lag into the feed", start + b.Ticks(kLag), 8000 + lift * (1 - std::exp(-1.0)), 25},
           {"settled while feeding", start + run - b.Ticks(0.01), 8000 + lift, 10},
           {"five lags after the stop", start + run + b.Ticks(5 * kLag), 8000, 5},
           {"settled while retracting", back + run - b.Ticks(0.01), 8000 - lift, 10},
           {"at rest after the retraction", back + run + b.Ticks(0.2), 8000, 5},
       }) {
    EXPECT_NEAR(At(readings, c.clock), c.counts, c.within) << c.when;
  }
}

// A feed argument without its pin or its distance is refused and leaves the model as it
// was; "melt 0" switches the back-pressure off.
TEST_F(LoadCellMelt, ABadFeedIsRefusedAndMeltZeroIsNone) {
  Board b;
  Configure(b);
  ASSERT_EQ(b.mcu().Control("loadcell PB7 base 8000 spring 0"), "ok");
  for (const char* bad : {"loadcell PB7 feed PA6", "loadcell PB7 feed :0.01", "loadcell PB7 feed PA6:x",
                          "loadcell PB7 feed PA6:0.01 melt -1"}) {
    EXPECT_NE(b.mcu().Control(bad).find("error: usage"), std::string::npos) << bad;
  }
  ASSERT_EQ(b.mcu().Control("loadcell PB7 feed PA6:0.001 melt 0"), "ok");
  const std::uint64_t start = b.mcu().Clock() + b.Ticks(0.1);
  Run(b, start, 1, 2000);
  const auto readings = Readings(b, start + b.Ticks(0.2));
  EXPECT_EQ(At(readings, start + b.Ticks(0.15)), 8000);
}

}  // namespace
}  // namespace sim::mcu

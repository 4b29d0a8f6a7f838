/*
 * Checks the layer records first on a clock the test moves by hand, then with a second thread
 * reading while the main one writes.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/time_manager/time_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using namespace std::chrono_literals;

TEST(TimeManager, LayerRecordsOnTheDriversClock) {
  common::FakeClock clock;
  TimeManager times([&] { return clock.WallNow(); });
  const auto t0 = clock.WallNow();

  EXPECT_FALSE(times.EndLayer(6)) << "a layer never started";
  EXPECT_EQ(times.GetLayerData(6), std::nullopt) << "and no record made for it";

  times.StartLayer(6);
  clock.Advance(3s);
  EXPECT_EQ(times.GetLayerData(6), (LayerInfo{t0, {}})) << "open until it ends";
  EXPECT_TRUE(times.EndLayer(6));
  // The start time survives EndLayer, so the record spans the three seconds.
  EXPECT_EQ(times.GetLayerData(6), (LayerInfo{t0, t0 + 3s}));

  // A layer started again gets a fresh record.
  times.StartLayer(6);
  EXPECT_EQ(times.GetLayerData(6), (LayerInfo{t0 + 3s, {}}));

  times.Reset();
  EXPECT_EQ(times.GetLayerData(6), std::nullopt);
}

TEST(TimeManager, RecordsAreSafeAcrossTasks) {
  std::atomic<long> ticks{0};
  // Each reading is one second later than the one before, so an ended record must have an end
  // strictly after its start.
  TimeManager times([&] { return common::Clock::WallTime(std::chrono::seconds(ticks.fetch_add(1))); });
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // Layer 3 may be missing or still open at this moment; both are normal and skipped.
      if (auto info = times.GetLayerData(3); info && info->EndTime != common::Clock::WallTime{}) {
        EXPECT_GT(info->EndTime, info->StartTime);
      }
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // Five layers are restarted in turn, so the reader keeps meeting layer 3 while it is being
    // replaced.
    times.StartLayer(i % 5);
    times.EndLayer(i % 5);
  }
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

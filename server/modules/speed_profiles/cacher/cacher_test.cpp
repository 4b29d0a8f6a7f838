#include "server/modules/speed_profiles/cacher/cacher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/modules/speed_profiles/api_client/api_client.h"

namespace varnod::modules::speed_profiles {
namespace {

using cacher::LineSpeedMap;
using cacher::SpeedCache;

// The process-wide cache outlives each test; each test uses tools of its own.
TEST(SpeedCache, LineSpeedsByBaseProfileNumber) {
  SpeedCache().NotifyChanged(10, {25, 60, 61, 150, 62});
  EXPECT_EQ(SpeedCache().GetToolProfile(10), (LineSpeedMap{{1, 25}, {2, 60}, {3, 61}, {4, 25}, {5, 62}, {6, 150}}));
  EXPECT_EQ(SpeedCache().GetToolProfile(11), std::nullopt);
  SpeedCache().NotifyChanged(10, {1, 1, 1, 1, 1});
  EXPECT_EQ(SpeedCache().GetToolProfile(10)->at(6), 1) << "an entry is replaced whole";
}

TEST(SpeedCache, EveryChangeCountsAGeneration) {
  const std::uint64_t before = SpeedCache().Generation();
  (void)SpeedCache().GetToolProfile(12);
  EXPECT_EQ(SpeedCache().Generation(), before) << "reading changes nothing";
  SpeedCache().NotifyChanged(12, {25, 60, 61, 150, 62});
  EXPECT_EQ(SpeedCache().Generation(), before + 1);
}

TEST(SpeedCache, SnapshotsKeepWhatTheyCopied) {
  const LocalSpeedProfilesApiClient live;
  EXPECT_EQ(live.GetToolProfile(20).error().Message(), "no cached profile for tool 20");
  SpeedCache().NotifyChanged(20, {25, 60, 60, 150, 60});

  // A snapshot of tools 20 and 21 (the count covers every lower tool too).
  const auto snapshot = live.Snapshot(22);
  ASSERT_TRUE(snapshot.IsSnapshot());
  EXPECT_EQ((*snapshot.GetToolProfile(20))->at(6), 150);
  EXPECT_EQ(snapshot.GetToolProfile(21).error().Message(), "no cached profile for tool 21");

  SpeedCache().NotifyChanged(20, {30, 30, 30, 300, 30});
  SpeedCache().NotifyChanged(21, {40, 40, 40, 400, 40});
  EXPECT_EQ((*snapshot.GetToolProfile(20))->at(6), 150) << "a later refill leaves the snapshot alone";
  EXPECT_FALSE(snapshot.GetToolProfile(21));
  EXPECT_EQ((*live.GetToolProfile(20))->at(6), 300) << "the live view sees it at once";

  // A snapshot shares its entries with its readers; a snapshot of it has copies of its own.
  EXPECT_EQ(*snapshot.GetToolProfile(20), *snapshot.GetToolProfile(20));
  const auto again = snapshot.Snapshot(22);
  EXPECT_NE(*again.GetToolProfile(20), *snapshot.GetToolProfile(20));
  EXPECT_EQ(**again.GetToolProfile(20), **snapshot.GetToolProfile(20));
  // A live view's answers are copies: changing one changes nothing else.
  auto copy = *live.GetToolProfile(20);
  EXPECT_NE(copy, *live.GetToolProfile(20));
}

TEST(SpeedCache, ReadersNeverSeeAHalfWrittenMap) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  SpeedCache().NotifyChanged(30, {1, 1, 1, 1, 1});
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int v = 1; v < 2000; ++v) SpeedCache().NotifyChanged(30, {v, v, v, v, v});
    stop = true;
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      const LocalSpeedProfilesApiClient live;
      while (!stop) {
        const auto snapshot = live.Snapshot(31);
        for (const auto& got : {live.GetToolProfile(30), snapshot.GetToolProfile(30)}) {
          if (!got) continue;
          const int first = (*got)->begin()->second;
          for (const auto& [key, speed] : **got) {
            if (speed != first) ++torn;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace varnod::modules::speed_profiles

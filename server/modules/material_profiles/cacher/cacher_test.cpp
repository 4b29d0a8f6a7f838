/*
 * Tests the process-wide cache together with the local client that reads it: live views follow
 * each change, snapshots stay frozen, the generation counts changes, and parallel use yields no
 * half-written profile. The tests share one cache, so they clear it or measure relative to its
 * current state.
 */
#include "server/modules/material_profiles/cacher/cacher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/modules/material_profiles/api_client/api_client.h"

namespace varnod::modules::material_profiles {
namespace {

using cacher::MaterialCache;

// Writes one temperature into two fields, which lets the concurrency test notice a profile mixed
// from two writes.
Profile Named(const std::string& name, std::int32_t temp) {
  Profile p;
  p.Name = name;
  p.ExtruderTemp = temp;
  p.FlExtruderTemp = temp;
  return p;
}

TEST(MaterialCache, LiveViewsAndSnapshots) {
  MaterialCache().Clear();
  const LocalMaterialProfilesApiClient live;
  EXPECT_EQ(live.GetToolProfile(0).error().Message(), "no cached profile for tool 0");
  MaterialCache().NotifyChanged(0, Named("PLA", 210));

  // The argument is the number of tools covered: tools 0 and 1 here. Tool 1 has no entry yet, and
  // the snapshot keeps that absence too.
  const auto snapshot = live.Snapshot(2);
  EXPECT_EQ((*snapshot.GetToolProfile(0))->Name, "PLA");
  EXPECT_EQ(snapshot.GetToolProfile(1).error().Message(), "no cached profile for tool 1");

  MaterialCache().NotifyChanged(0, Named("ABS", 250));
  MaterialCache().NotifyChanged(1, Named("PC", 290));
  EXPECT_EQ((*snapshot.GetToolProfile(0))->Name, "PLA") << "a refresh leaves the snapshot alone";
  EXPECT_FALSE(snapshot.GetToolProfile(1));
  EXPECT_EQ((*live.GetToolProfile(1))->Name, "PC");

  // Entries are copies: what the cache was given and what a reader got are its own.
  Profile given = Named("PETG", 240);
  MaterialCache().NotifyChanged(2, given);
  given.Name = "changed";
  EXPECT_EQ((*live.GetToolProfile(2))->Name, "PETG");
  // This compares the returned pointers, not the profiles: each live read makes its own copy,
  // while a snapshot hands out the same entry again.
  EXPECT_NE(*live.GetToolProfile(2), *live.GetToolProfile(2));
  EXPECT_EQ(*snapshot.GetToolProfile(0), *snapshot.GetToolProfile(0)) << "a snapshot shares its entries";

  MaterialCache().Clear();
  EXPECT_FALSE(live.GetToolProfile(0));
  EXPECT_TRUE(snapshot.GetToolProfile(0)) << "a reset leaves the snapshot alone";
  EXPECT_TRUE(snapshot.Snapshot(2).GetToolProfile(0));
}

TEST(MaterialCache, EveryChangeCountsAGeneration) {
  // The counter is never reset, not even by Clear, so only differences from this starting value
  // can be checked.
  const std::uint64_t before = MaterialCache().Generation();
  (void)MaterialCache().GetToolProfile(0);
  EXPECT_EQ(MaterialCache().Generation(), before) << "reading changes nothing";
  MaterialCache().NotifyChanged(0, Named("PLA", 210));
  EXPECT_EQ(MaterialCache().Generation(), before + 1);
  MaterialCache().Clear();
  EXPECT_EQ(MaterialCache().Generation(), before + 2);
}

TEST(MaterialCache, ConcurrentRefreshesResetsAndReaders) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int v = 0; v < 20000; ++v) {
      // Name and temperatures all come from v, so any profile can be checked on its own: v = 7
      // stores "p7" with 7 and 7 for tool 1.
      MaterialCache().NotifyChanged(static_cast<std::uint8_t>(v % 3), Named("p" + std::to_string(v), v));
      if (v % 5000 == 0) MaterialCache().Clear();
    }
    stop = true;
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      const LocalMaterialProfilesApiClient live;
      while (!stop) {
        const auto snapshot = live.Snapshot(3);
        for (std::uint8_t tool = 0; tool < 3; ++tool) {
          for (const auto& got : {live.GetToolProfile(tool), snapshot.GetToolProfile(tool)}) {
            // A missing entry is expected, as the writer clears the cache at v = 0, 5000, 10000
            // and 15000.
            if (!got) continue;
            const Profile& p = **got;
            if (p.Name != "p" + std::to_string(p.ExtruderTemp) || p.FlExtruderTemp != p.ExtruderTemp) ++torn;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  MaterialCache().Clear();
}

}  // namespace
}  // namespace varnod::modules::material_profiles

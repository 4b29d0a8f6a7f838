// Readers on many tasks against one writer; run under ThreadSanitizer as well.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/storage/storage.h"
#include "server/core/storage/storage_test_util.h"

namespace varnod::storage {
namespace {

TEST(ConcurrencyTest, EightReadersAgainstOneWriter) {
  TempDir dir;
  Storage s;
  ASSERT_TRUE(s.Open(dir.path()));
  ASSERT_TRUE(s.SaveCurrentLayer(0));
  ASSERT_TRUE(s.SetAutolevelingBeforePrintState(true));

  constexpr int kWrites = 60;
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&] {
      std::int64_t seen = 0;
      while (!done.load()) {
        // The layer only grows: a reader never sees an older value after a newer one.
        const std::int64_t layer = s.GetCurrentLayer();
        if (layer < seen) regressions.fetch_add(1);
        seen = layer;
        // The writer keeps these two equal in every change it makes.
        const Dump dump = s.GetDump();
        auto a = dump.find("enc_0"), b = dump.find("enc_1");
        if ((a == dump.end()) != (b == dump.end()) || (a != dump.end() && a->second != b->second)) {
          torn.fetch_add(1);
        }
        (void)s.GetMapIsUsedState();
        (void)s.GetEssentialValuesSignature();
        (void)s.GetPendingMileage();
        (void)s.GetRevision();
      }
    });
  }

  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      EXPECT_TRUE(s.SaveCurrentLayer(i));
      EXPECT_TRUE(s.AddPendingMileage(0.5, 1));
      EXPECT_TRUE(s.SetToolhead0InvertedState(i % 2 == 0));
      if (i % 10 == 0) {
        // Both encoder values change in one step, or vanish in one step.
        EXPECT_TRUE(s.ResetConfiguration(ResetSelection{.Settings = true},
                                         {{"enc_0", i}, {"enc_1", i}, {"current_layer", i}}));
      }
      if (i % 25 == 0) {
        EXPECT_TRUE(s.ResetConfiguration(ResetSelection{.Settings = true}, {{"current_layer", i}}));
      }
    }
    done.store(true);
  });
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(regressions.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(s.GetCurrentLayer(), kWrites);
  EXPECT_EQ(s.GetPendingMileage().value(), (Mileage{kWrites * 0.5, kWrites * 1.0}));
}

}  // namespace
}  // namespace varnod::storage

/*
 * Checks the offset sum on its own, then the cache around it: when it refreshes, and what
 * concurrent readers see while the current tool changes. The two-tool head gives tool 0 no default
 * offset and tool 1 -9.8 in X, so the X value alone tells which tool an offset was computed for.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/tool_offsets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace varnod::modules::gcode_handling {
namespace {

hwdata::Printer JetSwitchPrinter() {
  hwdata::Printer p;
  p.Toolheads = {hwdata::CreateJetSwitchToolhead(std::make_shared<hwdata::Probe>(), false)};
  return p;
}

TEST(GetOffsetForTool, DefaultOffsetPlusStoredValues) {
  storage::Storage store;
  const hwdata::Printer printer = JetSwitchPrinter();
  EXPECT_EQ(GetOffsetForTool(store, printer, 0), (geometry::Point3D{0, 0, 0}));
  EXPECT_EQ(GetOffsetForTool(store, printer, 1), (geometry::Point3D{-9.8, 0, 0}));
  ASSERT_TRUE(store.SaveXYOffset(1, 0.3, -0.2));
  ASSERT_TRUE(store.SaveZOffset(0.1));
  ASSERT_TRUE(store.SaveToolZOffset(1, 0.05));
  const geometry::Point3D got = GetOffsetForTool(store, printer, 1);
  // X is -9.8 + 0.3 and Z the global 0.1 plus the tool's 0.05; such sums are rarely exact in
  // binary, hence the tolerant comparison.
  EXPECT_DOUBLE_EQ(got.X, -9.5);
  EXPECT_DOUBLE_EQ(got.Y, -0.2);
  EXPECT_DOUBLE_EQ(got.Z, 0.15);
  // A number beyond the printer's tools has only what is stored for it.
  ASSERT_TRUE(store.SaveXYOffset(7, 1, 2));
  EXPECT_EQ(GetOffsetForTool(store, printer, 7), (geometry::Point3D{1, 2, 0.1}));
}

TEST(ToolOffsetCache, AnyStoreWriteRefreshesAndNothingElseDoes) {
  storage::Storage store;
  hwdata::Printer printer = JetSwitchPrinter();
  ToolOffsetCache cache;
  ASSERT_TRUE(store.SaveCurrentTool(1));
  EXPECT_EQ(cache.Get(store, printer), (geometry::Point3D{-9.8, 0, 0}));
  // Without a store change the model is not read again.
  printer.Toolheads = {hwdata::CreateSingleToolToolhead(std::make_shared<hwdata::Probe>(), false)};
  EXPECT_EQ(cache.Get(store, printer), (geometry::Point3D{-9.8, 0, 0}));
  // An unrelated key is a change all the same.
  ASSERT_TRUE(store.SaveCurrentLayer(3));
  // The current tool is still 1, but the head swapped in above gives it no default offset, so X
  // goes from -9.8 to 0.
  EXPECT_EQ(cache.Get(store, printer), (geometry::Point3D{0, 0, 0}));
  // Another store at the same revision is not taken for this one.
  storage::Storage other;
  // Two writes, as many as the first store has had, which leaves the store's address to tell them
  // apart.
  ASSERT_TRUE(other.SaveCurrentTool(0));
  ASSERT_TRUE(other.SaveZOffset(2));
  EXPECT_EQ(cache.Get(other, printer).Z, 2);
}

TEST(ToolOffsetCache, ReadersAndWritersAtOnceAlwaysSeeAStoredOffset) {
  storage::Storage store;
  const hwdata::Printer printer = JetSwitchPrinter();
  ToolOffsetCache cache;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const geometry::Point3D o = cache.Get(store, printer);
        ASSERT_TRUE(o.X == 0 || o.X == -9.8) << o.X;
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.SaveCurrentTool(i % 2));
  stop = true;
  for (auto& t : readers) t.join();
  // The last write, i = 199, selects tool 1. An older offset kept under the newest revision would
  // show here as 0.
  EXPECT_EQ(cache.Get(store, printer).X, -9.8);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"

#include <gtest/gtest.h>

namespace varnod::modules::gcode_handling {
namespace {

// Two tools on one head; cleaner 0 serves the head, cleaner 1 tool 1 itself, and a
// later head cleaner 2 wins over cleaner 0 for tool 0.
hwdata::Printer WithCleaners() {
  hwdata::Printer p;
  p.Toolheads = {hwdata::CreateJetSwitchToolhead(std::make_shared<hwdata::Probe>(), false)};
  p.Cleaners = {{{1, 2}, hwdata::kLinkToolhead, 0}, {{100, 300}, hwdata::kLinkTool, 1}, {{5, 6}, hwdata::kLinkToolhead, 0}};
  return p;
}

TEST(GetCleanerAbsPositionForTool, TheServingCleanerPlusItsStoredOffset) {
  storage::Storage store;
  const hwdata::Printer printer = WithCleaners();
  // No stored offsets: the hardware model's positions.
  EXPECT_EQ(GetCleanerAbsPositionForTool(&store, printer, 1), (geometry::Point2D{100, 300}));
  EXPECT_EQ(GetCleanerAbsPositionForTool(&store, printer, 0), (geometry::Point2D{5, 6}));
  // The offset belongs to the cleaner's index, not to the tool's number.
  ASSERT_TRUE(store.SaveCleanerXYOffset(1, 0.5, -0.25));
  ASSERT_TRUE(store.SaveCleanerXYOffset(2, 1, 1));
  EXPECT_EQ(GetCleanerAbsPositionForTool(&store, printer, 1), (geometry::Point2D{100.5, 299.75}));
  EXPECT_EQ(GetCleanerAbsPositionForTool(&store, printer, 0), (geometry::Point2D{6, 7}));
  EXPECT_EQ(GetCleanerAbsPositionForTool(nullptr, printer, 0), (geometry::Point2D{5, 6}));
  // A tool no cleaner serves.
  EXPECT_EQ(GetCleanerAbsPositionForTool(&store, printer, 2), std::nullopt);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

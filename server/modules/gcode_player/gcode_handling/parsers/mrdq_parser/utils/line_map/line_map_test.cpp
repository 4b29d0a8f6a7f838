/*
 * Checks the acceleration tables, the type predicates and how a line map treats definitions, speed
 * modes and the current line. Each LineMap test starts from an empty map and reads the outcome
 * back through its getters. The order of SetLine, SetSpeedMode and SetCurrentLineType calls is
 * part of what is tested, since the stored acceleration and the cached current line depend on it.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/line_map/line_map.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnod::modules::gcode_handling::mrdq {
namespace {

// Only the type is filled in, as SetSpeedMode reads nothing else of the printer.
hwdata::Printer OfType(hwdata::PrinterType type) {
  hwdata::Printer p;
  p.Type = type;
  return p;
}

TEST(AccelerationTables, ValuesPerSpeedMode) {
  struct Row {
    std::int64_t type;
    double silent, standard, fast;  // 0: no entry
  };
  // The rows cover both ends of the tables (0 and 32), the types just outside them (-1 and 33),
  // the empty type 29, and types such as 10 that differ only in fast mode.
  for (const Row& r : {Row{0, 1000, 2000, 4000}, Row{2, 1000, 2000, 5000}, Row{10, 500, 500, 4000},
                       Row{11, 1000, 2000, 7000}, Row{14, 1000, 1000, 4000}, Row{15, 1000, 1000, 7000},
                       Row{18, 500, 500, 4000}, Row{25, 1000, 2000, 7000}, Row{26, 500, 500, 4000},
                       Row{28, 1000, 2000, 4000}, Row{29, 0, 0, 0}, Row{32, 1000, 2000, 4000}, Row{33, 0, 0, 0},
                       Row{-1, 0, 0, 0}}) {
    const double expected[] = {r.silent, r.standard, r.fast};
    for (int mode = 0; mode < 3; ++mode) {
      const double* got = AccelerationTableOf(mode)->Find(r.type);
      if (expected[mode] == 0) {
        EXPECT_EQ(got, nullptr) << "type " << r.type << " mode " << mode;
      } else {
        // This one has to stop the test, because the next line dereferences the pointer.
        ASSERT_NE(got, nullptr) << "type " << r.type << " mode " << mode;
        EXPECT_EQ(*got, expected[mode]) << "type " << r.type << " mode " << mode;
      }
    }
  }
  EXPECT_EQ(AccelerationTableOf(3), nullptr);
  EXPECT_EQ(AccelerationTableOf(-1), nullptr);
}

TEST(LineTypes, OuterWallsAndBridges) {
  for (std::int64_t t : {0, 1, 3, 4, 6, 7, 8, 10, 15, 16, 26, 27, 28}) EXPECT_TRUE(IsOuterWallType(t)) << t;
  // Type 5 is a bridge but no outer wall, so neither set contains the other.
  for (std::int64_t t : {2, 5, 9, 11, 29, 30, -1}) EXPECT_FALSE(IsOuterWallType(t)) << t;
  for (std::int64_t t = 3; t <= 8; ++t) EXPECT_TRUE(IsBridgeType(t)) << t;
  for (std::int64_t t : {2, 9, 0}) EXPECT_FALSE(IsBridgeType(t)) << t;
}

TEST(LineMap, UndefinedTypesReadAsTheDefaultLine) {
  LineMap map;
  // The default line carries type 0, not the 12 that was asked for.
  EXPECT_EQ(map.GetLine(12), (MrdqLine{0, 0, 40, 7000, 1}));
  EXPECT_EQ(map.CurrentLine(), kDefaultLine);
  map.SetCurrentLineType(12);
  EXPECT_EQ(map.CurrentLine(), kDefaultLine);
}

TEST(LineMap, TheSpeedModeTableReplacesAccelerations) {
  LineMap map;
  // Without a table the job's acceleration stays.
  ASSERT_TRUE(map.SetLine({5, 1, 60, 3000, 5}));
  EXPECT_EQ(map.GetLine(5).BaseAcceleration, 3000);

  map.SetSpeedMode(0, OfType(11));
  EXPECT_EQ(map.GetLine(5).BaseAcceleration, 1000);
  ASSERT_TRUE(map.SetLine({11, 2, 80, 9000, 5}));
  ASSERT_TRUE(map.SetLine({29, 2, 80, 9000, 5}));
  EXPECT_EQ(map.GetLine(11).BaseAcceleration, 1000) << "a definition takes the current table's value";
  EXPECT_EQ(map.GetLine(29).BaseAcceleration, 9000) << "type 29 has no entry";

  // The large models run at 5/7 of the table, but only when the mode is applied.
  map.SetSpeedMode(2, OfType(15));
  EXPECT_EQ(map.GetLine(11).BaseAcceleration, 5000);
  // The expected value multiplies and divides in the same order as the code (25000 / 7, about
  // 3571.43), so an exact comparison holds.
  EXPECT_EQ(map.GetLine(5).BaseAcceleration, 5000 * 5.0 / 7);
  EXPECT_EQ(map.GetLine(29).BaseAcceleration, 9000);
  // SetLine does not know the printer model and stores the table's full 7000.
  ASSERT_TRUE(map.SetLine({11, 2, 80, 9000, 5}));
  EXPECT_EQ(map.GetLine(11).BaseAcceleration, 7000);

  // An unknown mode keeps the current table and applies it again.
  map.SetSpeedMode(7, OfType(11));
  // Type 5 returns from about 3571 to the full 5000, as model 11 is not a large one.
  EXPECT_EQ(map.GetLine(5).BaseAcceleration, 5000);
}

TEST(LineMap, AnUnknownModeBeforeAnyTableChangesNothing) {
  LineMap map;
  ASSERT_TRUE(map.SetLine({5, 1, 60, 3000, 5}));
  map.SetSpeedMode(9, OfType(11));
  EXPECT_EQ(map.GetLine(5).BaseAcceleration, 3000);
}

TEST(LineMap, AVelocityThatIsNotAboveZeroIsRefused) {
  LineMap map;
  ASSERT_TRUE(map.SetLine({5, 1, 60, 3000, 5}));
  for (double v : {0.0, -10.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const common::Status set = map.SetLine({5, 1, v, 3000, 5});
    ASSERT_FALSE(set) << v;
    EXPECT_TRUE(set.error().Is(kLineMapError));
    EXPECT_EQ(map.GetLine(5).BaseVelocity, 60) << "the earlier definition stays";
  }
  // A refused first definition must leave no entry behind, so type 5 remains the only one.
  EXPECT_FALSE(map.SetLine({6, 1, 0, 3000, 5}));
  EXPECT_EQ(map.GetAllLines().size(), 1u);
}

TEST(LineMap, TheCurrentLineFollowsDefinitionsAndDrops) {
  LineMap map;
  map.SetCurrentLineType(3);
  EXPECT_TRUE(map.IsBridge());
  EXPECT_TRUE(map.IsOuterWall());
  ASSERT_TRUE(map.SetLine({3, 1, 20, 500, 2}));
  EXPECT_EQ(map.CurrentLine().BaseVelocity, 20) << "defined after it was selected";
  // The second definition overwrites the same map node, which the cached pointer already refers
  // to.
  ASSERT_TRUE(map.SetLine({3, 1, 25, 500, 2}));
  EXPECT_EQ(map.CurrentLine().BaseVelocity, 25) << "redefined";
  map.Drop();
  EXPECT_EQ(map.CurrentLine(), kDefaultLine);
  EXPECT_EQ(map.GetCurrentLineType(), 3);
  EXPECT_TRUE(map.GetAllLines().empty());
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

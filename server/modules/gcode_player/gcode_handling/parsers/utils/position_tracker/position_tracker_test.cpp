/*
 * Checks that moves follow each axis's own mode, that a mode counts as known only after it was
 * set, and that letters outside the five axes have no effect.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/utils/position_tracker/position_tracker.h"

#include <gtest/gtest.h>

namespace varnod::modules::gcode_handling {
namespace {

TEST(PositionTracker, RelativeAxesAddAndAbsoluteAxesReplace) {
  PositionTracker t;
  t.SetRelative('X', true);
  t.TrackAxisMove('X', 5);
  t.TrackAxisMove('X', 5);
  t.TrackAxisMove('Y', 5);
  t.TrackAxisMove('Y', 5);
  EXPECT_EQ(t.GetAxisPosition('X'), 10);
  EXPECT_EQ(t.GetAxisPosition('Y'), 5);
  t.SetAxisPosition('F', 3000);
  EXPECT_EQ(t.GetAxisPosition('F'), 3000);
}

TEST(PositionTracker, ModesAreKnownPerAxisUntilReset) {
  PositionTracker t;
  // Absolute is already the default, so only the known flag can show that this call was made.
  t.SetRelative('E', false);
  EXPECT_TRUE(t.IsModeKnown('E'));
  EXPECT_FALSE(t.IsRelative('E'));
  for (char axis : {'X', 'Y', 'Z', 'F'}) EXPECT_FALSE(t.IsModeKnown(axis)) << axis;
  t.SetRelative('Z', true);
  t.TrackAxisMove('Z', 2);
  t.Reset();
  EXPECT_FALSE(t.IsModeKnown('E'));
  EXPECT_FALSE(t.IsRelative('Z'));
  EXPECT_EQ(t.GetAxisPosition('Z'), 0);
}

TEST(PositionTracker, OtherLettersChangeNothingAndReadAsZero) {
  PositionTracker t;
  // Lower-case letters belong here too, since axis names are case-sensitive.
  for (char axis : {'x', 'A', 'e', '\0'}) {
    t.SetRelative(axis, true);
    t.TrackAxisMove(axis, 7);
    t.SetAxisPosition(axis, 7);
    EXPECT_EQ(t.GetAxisPosition(axis), 0) << axis;
    EXPECT_FALSE(t.IsRelative(axis)) << axis;
    EXPECT_FALSE(t.IsModeKnown(axis)) << axis;
  }
  // The calls above must not have spilled into a real axis's slot.
  for (char axis : {'X', 'Y', 'Z', 'E', 'F'}) {
    EXPECT_EQ(t.GetAxisPosition(axis), 0) << axis;
    EXPECT_FALSE(t.IsModeKnown(axis)) << axis;
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

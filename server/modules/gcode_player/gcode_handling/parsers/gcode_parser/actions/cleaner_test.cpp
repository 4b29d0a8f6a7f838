/*
 * Checks the cleaner actions by comparing the exact lines they send, in order, with what the
 * recording printer saw. The actions read their inputs when they run, so a test first puts the
 * head position, E mode, current tool or cleaner offset into the tracker and the store. Run then
 * executes the action and hands back its events, while `last` holds its status. The path
 * computation is called directly, as it sends nothing.
 */
#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;

// Type 12: cleaners of tool 0 at (-13.5, 0) and of tool 1 at (205.5, 0).
class CleanerTest : public recording::LibTest {
 protected:
  CleanerTest() : LibTest(recording::JetSwitchPrinter(12)) {}
  // Writes the tracker only and sends no move, so the expected event lists hold just the action's
  // own lines.
  void HeadAt(double x, double y) {
    lib->PositionTracker.SetAxisPosition('X', x);
    lib->PositionTracker.SetAxisPosition('Y', y);
  }
};

TEST_F(CleanerTest, ThePathApproachesFromTheHeadsSideAndLeavesTowardIt) {
  struct Case {
    geometry::Point2D cleaner, head;
    std::array<geometry::Point2D, 3> want;
  };
  // The exit goes to +X only when the head is strictly right of the cleaner: head X 50 against 100
  // leaves at 90, head X 150 leaves at 110. A head exactly on the cleaner fails both strict
  // comparisons and gets the defaults, +Y in and -X out.
  const Case cases[] = {
      {{100, 300}, {50, 350}, {{{100, 310}, {100, 300}, {90, 300}}}},
      {{100, 300}, {150, 250}, {{{100, 290}, {100, 300}, {110, 300}}}},
      {{100, 300}, {100, 300}, {{{100, 310}, {100, 300}, {90, 300}}}},
      // Near the front edge the approach is from +Y even with the head in front of it.
      {{100, 3}, {150, 1}, {{{100, 13}, {100, 3}, {110, 3}}}},
  };
  for (const Case& c : cases) {
    HeadAt(c.head.X, c.head.Y);
    EXPECT_EQ(lib->GetCleanerPathPos(c.cleaner), c.want) << c.head.X << "," << c.head.Y;
  }
}

TEST_F(CleanerTest, TheStandbyParksInFrontOfTheToolsCleanerAndRestoresTheModes) {
  // Relative E makes the restore visible: the action switches to M82 and has to finish with M83.
  lib->PositionTracker.SetRelative('E', true);
  // The saved offset shifts the cleaner from (205.5, 0) to (206, 1); the 15 mm standby distance
  // then gives Y16.
  ASSERT_TRUE(store.SaveCleanerXYOffset(1, 0.5, 1));
  const Events modes = {"line: G90", "line: M83"};
  EXPECT_EQ(Run(lib->GoToToolCleanerStandby(1)),
            (Events{"line: M82", "line: G90", "line: G1 X206.000000 Y16.000000 F10000.000000", "line: DRAV_WAIT_MOVES",
                    modes[0], modes[1]}));
  ASSERT_TRUE(store.SaveCurrentTool(0));
  EXPECT_EQ(Run(lib->GoToCurrentToolCleanerStandby())[2], "line: G1 X-13.500000 Y15.000000 F10000.000000");
  // No cleaner for the tool: only the modes.
  EXPECT_EQ(Run(lib->GoToToolCleanerStandby(5)), (Events{"line: M82", "line: G90", modes[0], modes[1]}));
  EXPECT_TRUE(last);
}

TEST_F(CleanerTest, APushPurgesAtTheCleanerWipesAndLeavesTheJobsE) {
  ASSERT_TRUE(store.SaveCurrentTool(1));
  lib->PositionTracker.SetRelative('E', true);
  // With a push of 2 the E move ends at 14.5, and the second G92 sets the coordinate back to 12.5.
  lib->PositionTracker.SetAxisPosition('E', 12.5);
  // Left of the cleaner and behind it, hence the approach at Y10 and the exit at X195.5.
  HeadAt(100, 100);
  std::vector<std::string> hooks;
  auto enter = lib->ActionsHooks.OnCleanerEnter.RegisterHook([&](ActionsLib* const&) -> common::Status {
    hooks.push_back("enter");
    // The purge must still run in full and succeed although this hook fails.
    return common::Fail(common::Error("ignored"));
  });
  auto exit = lib->ActionsHooks.OnCleanerExit.RegisterHook([&](ActionsLib* const&) -> common::Status {
    hooks.push_back("exit");
    return common::Ok();
  });
  EXPECT_EQ(Run(lib->PushThroughCleaner(2, 120)),
            (Events{"line: M82", "line: G90", "line: G1 X205.500000 Y10.000000 F10000.000000",
                    "line: G1 X205.500000 Y0.000000 F10000.000000", "line: DRAV_WAIT_MOVES", "line: G92 E12.500000",
                    "line: G1 E14.500000 F120.000000", "line: DRAV_WAIT_MOVES", "line: G92 E12.500000",
                    "line: G1 X205.500000 Y0.000000 F10000.000000", "line: G1 X195.500000 Y0.000000 F10000.000000",
                    "line: G1 F10000.000000", "line: DRAV_WAIT_MOVES", "line: G90", "line: M83"}));
  EXPECT_TRUE(last);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 12.5);
  EXPECT_EQ(hooks, (std::vector<std::string>{"enter", "exit"}));

  // A tool without a cleaner: nothing at all, no hooks either.
  hooks.clear();
  ASSERT_TRUE(store.SaveCurrentTool(3));
  EXPECT_TRUE(Run(lib->PushThroughCleaner(2, 120)).empty());
  EXPECT_TRUE(hooks.empty());
  enter();
  exit();
}

TEST_F(CleanerTest, TheServiceCycleRunsOnAJetSwitchHeadOnly) {
  // The power pin is low while the switch pin and the stepper binding change, and goes high only
  // after the dwell: 1500 ms for tool 0, 150 ms for tool 1.
  EXPECT_EQ(Run(lib->ServiceToolHead(0)),
            (Events{"line: SET_PIN PIN=TH0_SW VALUE=0", "line: SET_PIN PIN=TH0_PWR VALUE=0",
                    "line: SYNC_EXTRUDER_MOTION EXTRUDER=shared_extruder_stepper MOTION_QUEUE=\"extruder tool_0\"",
                    "line: DRAV_WAIT_MOVES", "line: G4 P1500", "line: SET_PIN PIN=TH0_PWR VALUE=1",
                    "line: SET_PIN PIN=TH0_SW VALUE=1", "line: SET_PIN PIN=TH0_PWR VALUE=0",
                    "line: SYNC_EXTRUDER_MOTION EXTRUDER=shared_extruder_stepper MOTION_QUEUE=\"extruder tool_1\"",
                    "line: G4 P150", "line: SET_PIN PIN=TH0_PWR VALUE=1"}));
  EXPECT_TRUE(last);
  EXPECT_FALSE(store.GetDump().contains("current_tool"));

  EXPECT_TRUE(Run(lib->ServiceToolHead(1)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "there is no tool head 1");
  // Head 0 exists in this model, so the index check passes and the refusal comes from the
  // jet-switch cast.
  printer_model = recording::SimplePrinter();
  MakeLib(true);
  EXPECT_TRUE(Run(lib->ServiceToolHead(0)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "servicing is not supported");
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

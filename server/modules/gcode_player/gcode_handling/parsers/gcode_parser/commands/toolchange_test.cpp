// The tool words of a job, played through the parser on a jet-switch printer.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/parser_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;
using recording::Concat;

Events Lift(const char* z) { return {"line: G91", std::string("line: G0 Z") + z + " F1200.000000", "line: G90", "line: M82"}; }

// The switch without a record (no job reading to look ahead in).
Events Switch(int tool, const char* distance) {
  return {"line: SET_PIN PIN=TH0_SW VALUE=" + std::to_string(tool),
          "line: SET_PIN PIN=TH0_PWR VALUE=0",
          "line: SYNC_EXTRUDER_MOTION EXTRUDER=shared_extruder_stepper MOTION_QUEUE=\"extruder tool_" +
              std::to_string(tool) + "\"",
          std::string("line: SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared_extruder_stepper DISTANCE=") + distance,
          "line: DRAV_WAIT_MOVES",
          "sleep: 750 ms",
          "line: SET_PIN PIN=TH0_PWR VALUE=1",
          "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_" + std::to_string(tool) + "\""};
}

// Type 12: cleaners of tool 0 at (-13.5, 0) and tool 1 at (205.5, 0); tool 1 sits
// -9.8 mm off in X.
class ToolWordTest : public recording::ParserTest {
 protected:
  ToolWordTest() : ParserTest(recording::JetSwitchPrinter(12)) {}
};

TEST_F(ToolWordTest, TheTableHasTwoRowsPerTool) {
  for (const char* word : {"T0", "T1", "T10", "T11"}) EXPECT_TRUE(parser->HasCommand(word)) << word;
  EXPECT_FALSE(parser->HasCommand("T2"));
  // On eleven tools "T10" is tool 10's plain change, entered after tool 0's "T1<n>".
  hwdata::Printer many = recording::SimplePrinter();
  many.Toolheads.clear();
  for (int i = 0; i < 11; ++i) many.Toolheads.push_back(hwdata::CreateSingleToolToolhead(nullptr, false));
  const CommandTable table = CreateGCodeParserTable(many);
  EXPECT_EQ(*table.at("T10").target<ActionsSet (*)(const GCode&, ActionsLib*)>(), &commands::TX);
  EXPECT_EQ(*table.at("T110").target<ActionsSet (*)(const GCode&, ActionsLib*)>(), &commands::T1X);
}

TEST_F(ToolWordTest, APlainChangeLiftsChangesAndLowers) {
  EXPECT_EQ(Play({"T1"}), Concat({Lift("0.500000"), Switch(1, "-24.500000"), Lift("-0.500000")}));
  ASSERT_TRUE(last);
  EXPECT_EQ(store.GetCurrentTool(), 1);
  EXPECT_FALSE(lib->AppliedToolInversion);
  // With the swap on, the job's T0 is tool 1, and the swap it was read with is noted.
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  const Events swapped = Play({"T0"});
  EXPECT_EQ(swapped[4], "line: SET_PIN PIN=TH0_SW VALUE=1");
  EXPECT_TRUE(lib->AppliedToolInversion);
  // A word whose number does not read does nothing.
  EXPECT_TRUE(commands::TX(CommandToGcode("TX"), lib.get()).empty());
}

TEST_F(ToolWordTest, TheLiftMakesUpForTheDifferenceOfTheZOffsets) {
  ASSERT_TRUE(store.SaveToolZOffset(1, 0.2));
  ASSERT_TRUE(store.SaveCurrentTool(0));
  const Events to_1 = Play({"T1"});
  EXPECT_EQ(Events(to_1.begin(), to_1.begin() + 4), Lift("0.700000"));
  EXPECT_EQ(Events(to_1.end() - 4, to_1.end()), Lift("-0.500000"));
  const Events back = Play({"T0"});
  EXPECT_EQ(Events(back.begin(), back.begin() + 4), Lift("0.500000"));
  EXPECT_EQ(Events(back.end() - 4, back.end()), Lift("-0.700000"));
}

TEST_F(ToolWordTest, TheCleanerWordPurgesRetractsLeavesThroughTheExitAndComesBack) {
  lib->PositionTracker.SetAxisPosition('X', 100);
  lib->PositionTracker.SetAxisPosition('Y', 100);
  lib->PositionTracker.SetAxisPosition('Z', 2);
  lib->PositionTracker.SetAxisPosition('E', 4);
  lib->PositionTracker.SetAxisPosition('F', 3000);
  EXPECT_EQ(Play({"T11 I10 S5 R2 P40"}),
            Concat({Lift("0.500000"),
                    {"line: SET_PIN PIN=TH0_SW VALUE=1", "line: SET_PIN PIN=TH0_PWR VALUE=0",
                     "line: SYNC_EXTRUDER_MOTION EXTRUDER=shared_extruder_stepper MOTION_QUEUE=\"extruder tool_1\"",
                     "line: SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared_extruder_stepper DISTANCE=-24.500000",
                     // Toward the cleaner's approach point while the switch settles.
                     "line: G0 X195.700000 Y10.000000 F10000.000000", "sleep: 750 ms",
                     "line: SET_PIN PIN=TH0_PWR VALUE=1", "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\""},
                    Lift("-0.500000"),
                    {"line: M83", "line: G90", "line: G1 X205.500000 Y0.000000 F1200.000000",
                     "line: G1 E10.000000 F300.000000", "line: DRAV_WAIT_MOVES", "line: G1 E-2.000000 F2400.000000",
                     "line: DRAV_WAIT_MOVES", "line: G1 X195.500000 Y0.000000 F1200.000000", "line: G90", "line: M82",
                     "line: G92 E4.000000",
                     // Back over the job's position with the new tool's offset, at its feed rate.
                     "line: G90", "line: G1 X90.200000 Y100.000000 F10000.000000",
                     "line: G1 Z2.000000 F10000.000000", "line: G1 F3000.000000", "line: G90", "line: M82"}}));
  ASSERT_TRUE(last);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), 100);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 4);
}

// In a job that moves in relative coordinates the travel to the cleaner, the pass over
// it and the way back are absolute, and the job's modes come back after them: the job's
// next move starts from the job's position, not from the cleaner's exit.
TEST_F(ToolWordTest, InARelativeJobTheCleanerIsPassedInAbsoluteMovesAndTheModesComeBack) {
  lib->PositionTracker.SetAxisPosition('X', 100);
  lib->PositionTracker.SetAxisPosition('Y', 100);
  lib->PositionTracker.SetAxisPosition('Z', 2);
  lib->PositionTracker.SetAxisPosition('F', 3000);
  for (const char axis : {'X', 'Y', 'Z', 'E'}) lib->PositionTracker.SetRelative(axis, true);
  const Events got = Play({"T11"});
  ASSERT_TRUE(last);
  auto after = [&got](const std::string& line) {
    const auto at = std::find(got.begin(), got.end(), line);
    EXPECT_NE(at, got.end()) << line;
    return at;
  };
  const auto travel = after("line: G0 X195.700000 Y10.000000 F10000.000000");
  ASSERT_NE(travel, got.end());
  EXPECT_EQ(*(travel - 1), "line: G90");
  EXPECT_EQ(Events(travel + 1, travel + 3), (Events{"line: G91", "line: M83"}));
  const auto centre = after("line: G1 X205.500000 Y0.000000 F1200.000000");
  ASSERT_NE(centre, got.end());
  EXPECT_EQ(*(centre - 1), "line: G90");
  EXPECT_EQ(Events(got.end() - 6, got.end()),
            (Events{"line: G90", "line: G1 X90.200000 Y100.000000 F10000.000000", "line: G1 Z2.000000 F10000.000000",
                    "line: G1 F3000.000000", "line: G91", "line: M83"}));
}

// The motion host refuses a lift beyond the top of the print volume; the lowering after
// the change takes back only what the lift held, so the nozzle does not end below the
// job's height.
TEST_F(ToolWordTest, ALiftRefusedAtTheTopOfThePrintVolumeIsNotTakenBack) {
  struct Case {
    const char* name;
    double z;
    Events lowering;
  };
  // Type 12's print volume ends at 210.
  const Case cases[] = {{"below the top", 209.5, Lift("-0.500000")}, {"at the top", 209.75, Lift("0.000000")}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveCurrentTool(0));
    lib->PositionTracker.SetAxisPosition('Z', c.z);
    const Events got = Play({"T1"});
    EXPECT_EQ(Events(got.begin(), got.begin() + 4), Lift("0.500000")) << c.name;
    EXPECT_EQ(Events(got.end() - 4, got.end()), c.lowering) << c.name;
    EXPECT_DOUBLE_EQ(lib->HeldLift, 0) << c.name;
  }
}

TEST_F(ToolWordTest, TheCleanerIsPassedOnlyWhenItShouldAndCan) {
  const std::size_t plain = Concat({Lift("0.500000"), Switch(1, "-24.500000"), Lift("-0.500000")}).size();
  struct Case {
    const char* name;
    const char* line;
    bool fast_switch;
    bool through_cleaner;
  };
  const Case cases[] = {
      {"no words", "T11", false, true},
      {"fast switching", "T11 I5", true, false},
      {"fast switching, forced", "T11 F1", true, true},
      {"forced in words", "T11 F=true", true, true},
      {"a word that does not convert", "T11 I=abc", false, false},
      {"a boolean that does not convert", "T11 F=yes", false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveCurrentTool(0));
    ASSERT_TRUE(store.SetFastSwitchState(c.fast_switch));
    const Events got = Play({c.line});
    EXPECT_EQ(got.size() > plain, c.through_cleaner) << c.name;
  }
  // A tool without a cleaner: "T1<n>" is "T<n>".
  printer_model.Cleaners.pop_back();
  MakeLib(true);
  MakeParser();
  ASSERT_TRUE(store.SetFastSwitchState(false));
  EXPECT_EQ(Play({"T11 I10"}).size(), plain);
}

TEST(ParseT1XArguments, ConvertsWeaklyAndFailsWhole) {
  auto parsed = commands::ParseT1XArguments(CommandToGcode("T11 i=10 S5.5 R= P40 F=t"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->PurgeLen, 10);
  EXPECT_EQ(parsed->PurgeSpeed, 5.5);
  EXPECT_EQ(parsed->AfterPurgeRetract, 0);
  EXPECT_EQ(parsed->AfterPurgeRetractSpeed, 40);
  EXPECT_TRUE(parsed->Forced);
  EXPECT_FALSE(commands::ParseT1XArguments(CommandToGcode("T11 F0"))->Forced);
  EXPECT_FALSE(commands::ParseT1XArguments(CommandToGcode("T11 I10 S=fast")));
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

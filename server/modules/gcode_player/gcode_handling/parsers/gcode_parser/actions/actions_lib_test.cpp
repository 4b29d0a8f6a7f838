#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;
using recording::Events;

class MovementTest : public recording::LibTest {};

TEST_F(MovementTest, MovesAreEstimatedFromTheTrackedStartAndTheirFeedRate) {
  struct Step {
    const char* line;
    const char* event;
  };
  const Step steps[] = {
      {"G1 X0 Y0 F6000", "move: G1 X0.000000 Y0.000000 F6000.000000 (0 s)"},
      {"G1 X30 Y40", "move: G1 X30.000000 Y40.000000 (0.5 s)"},
      // No XYZ change: the E difference counts.
      {"G1 E5 F300", "move: G1 E5.000000 F300.000000 (1 s)"},
      {"G0 X30 Y40", "move: G0 X30.000000 Y40.000000 (0 s)"},
      {"G1 Z0.3", "move: G1 Z0.300000 (0.06 s)"},
  };
  for (const Step& s : steps) EXPECT_EQ(Move(s.line), Events{s.event}) << s.line;
  // A move without F while no feed rate is known takes no time.
  MakeLib(true);
  EXPECT_EQ(Move("G1 X10"), Events{"move: G1 X10.000000 (0 s)"});
}

TEST_F(MovementTest, TheToolOffsetApplysToAbsoluteAxesOnly) {
  ASSERT_TRUE(store.SaveXYOffset(0, 1.5, 0));
  EXPECT_EQ(Move("G1 X10"), Events{"move: G1 X11.500000 (0 s)"});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), 10);
  lib->PositionTracker.SetRelative('X', true);
  EXPECT_EQ(Move("G1 X10"), Events{"move: G1 X10.000000 (0 s)"});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), 20);
}

TEST_F(MovementTest, FeedingTakesUpARetractionBeforeFilamentCounts) {
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  lib->PositionTracker.SetRelative('E', true);
  lib->TrackFilamentMove(-2);
  (void)Move("G1 E1.5");
  EXPECT_EQ(lib->FilamentUsed->load(), 0);
  (void)Move("G1 E1.0");
  EXPECT_DOUBLE_EQ(lib->FilamentUsed->load(), 0.5);
  lib->TrackFilamentMove(0);
  lib->TrackFilamentMove(3);
  EXPECT_DOUBLE_EQ(lib->FilamentUsed->load(), 3.5);
  // Absolute extrusion counts the difference to the tracked E.
  lib->PositionTracker.SetRelative('E', false);
  (void)Move("G1 E10");  // tracked E was 2.5
  EXPECT_DOUBLE_EQ(lib->FilamentUsed->load(), 11);
}

TEST_F(MovementTest, TheSpeedFactorScalesEveryMoveAndTheFirstAfterItGoesBack) {
  (void)Move("G1 F3000");
  lib->SpeedFactor->store(1.5);
  EXPECT_EQ(Move("G1 X5"), Events{"move: G1 X5.000000 F4500.000000 (0.1 s)"});
  lib->SpeedFactor->store(1);
  EXPECT_EQ(Move("G1 X10"), Events{"move: G1 X10.000000 F3000.000000 (0.1 s)"});
  EXPECT_EQ(Move("G1 X15"), Events{"move: G1 X15.000000 (0.1 s)"});
  EXPECT_EQ(Move("G1 X16 F40000"), Events{"move: G1 X16.000000 F30000.000000 (0.0015 s)"});
}

TEST_F(MovementTest, RecordsFromOtherCodeAreCompletedFromTheirParameters) {
  GCode record = CommandToGcode("G0 F600");
  record.Motion = {};
  record.Params->Set("Z", "2.5");
  record.Params->Set("X", "bad");
  EXPECT_EQ(Run([&] { return lib->PlayMovement(record, "G0"); }), Events{"move: G0 Z2.500000 F600.000000 (0.25 s)"});
}

class LineQueueTest : public recording::LibTest {
 protected:
  LineQueueTest() : LibTest(recording::SimplePrinter(), /*takes_moves=*/false) {}
};

TEST_F(LineQueueTest, AQueueWithoutMovesGetsTheMoveForm) {
  EXPECT_EQ(Move("G1 X10 Y20 F3000"), Events{"line: G1 X10.000000 Y20.000000 F3000.000000"});
}

class FixedActionsTest : public recording::LibTest {};

TEST_F(FixedActionsTest, SendTheirLines) {
  lib->Printer.ZAxisSteppersAmount = 3;
  struct Case {
    const char* name;
    GCodeAction action;
    Events events;
  };
  const Case cases[] = {
      {"await", lib->AwaitMoveFinish(), {"line: DRAV_WAIT_MOVES"}},
      {"motors off", lib->DisableMotors(), {"line: M84"}},
      {"xy off", lib->DisableXY(),
       {"line: SET_STEPPER_ENABLE STEPPER=stepper_x ENABLE=0", "line: SET_STEPPER_ENABLE STEPPER=stepper_y ENABLE=0"}},
      {"z off", lib->DisableZ(),
       {"line: SET_STEPPER_ENABLE STEPPER=stepper_z ENABLE=0", "line: SET_STEPPER_ENABLE STEPPER=stepper_z1 ENABLE=0",
        "line: SET_STEPPER_ENABLE STEPPER=stepper_z2 ENABLE=0"}},
      {"z on", lib->EnableZ(),
       {"line: SET_STEPPER_ENABLE STEPPER=stepper_z", "line: SET_STEPPER_ENABLE STEPPER=stepper_z1",
        "line: SET_STEPPER_ENABLE STEPPER=stepper_z2"}},
      {"dwell", lib->Dwell(1.9), {"sleep: 1 ms"}},
      {"standby", lib->GoToStandby(),
       {"line: G90", "line: G0 X180.000000 Y340.000000 Z80.000000 F10000.000000", "line: G90", "line: M82"}},
      {"standby xy", lib->GoToStandbyXY(),
       {"line: G90", "line: G0 X180.000000 Y340.000000 F10000.000000", "line: G90", "line: M82"}},
      {"reset e", lib->ResetE(), {"line: G92 E0"}},
      {"reset e to", lib->ResetETo(2.5), {"line: G92 E2.500000"}},
      {"z to max", lib->ResetZToMax(), {"line: SET_KINEMATIC_POSITION Z=610.000000"}},
      {"go to", lib->GoTo({{'X', 1}, {'F', 600}}), {"line: G1 X1.000000 F600.000000"}},
      {"travel to", lib->TravelTo({{'Y', 2}}), {"line: G0 Y2.000000"}},
      {"send command", lib->SendCommand(CommandToGcode("M117 Hi"), false), {"line: M117 Hi"}},
      {"explanation", lib->SetExplanation("waiting"), {"state: waiting"}},
      {"busy", lib->SetBusy(true), {"busy: true"}},
      {"clear", lib->ClearState(), {"clear state"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.action), c.events) << c.name;
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 2.5);
}

// Enabling Z stops at the first stepper the motion host refuses and reports it, so the
// probing after it does not run on a disabled motor; the fire-and-forget lines go on.
TEST_F(FixedActionsTest, ARefusedZEnableFailsTheActionWhereTheOthersGoOn) {
  lib->Printer.ZAxisSteppersAmount = 3;
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_STEPPER_ENABLE STEPPER=stepper_z1")) return common::Error("Unknown stepper");
    return std::nullopt;
  });
  EXPECT_EQ(Run(lib->EnableZ()),
            (Events{"line: SET_STEPPER_ENABLE STEPPER=stepper_z", "line: SET_STEPPER_ENABLE STEPPER=stepper_z1"}));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "Unknown stepper");
  EXPECT_EQ(Run(lib->DisableZ()),
            (Events{"line: SET_STEPPER_ENABLE STEPPER=stepper_z ENABLE=0",
                    "line: SET_STEPPER_ENABLE STEPPER=stepper_z1 ENABLE=0",
                    "line: SET_STEPPER_ENABLE STEPPER=stepper_z2 ENABLE=0"}));
  EXPECT_TRUE(last);
}

TEST_F(FixedActionsTest, ZHopAndModeRestoreFollowTheTracker) {
  lib->PositionTracker.SetRelative('X', false);
  lib->PositionTracker.SetRelative('E', true);
  EXPECT_EQ(Run(lib->ZHop(3, 600)),
            (Events{"line: G91", "line: G0 Z3.000000 F600.000000", "line: G90", "line: M83"}));
  EXPECT_EQ(Run(lib->ZHop(1, 0)), (Events{"line: G91", "line: G0 Z1.000000", "line: G90", "line: M83"}));
  // A refused positioning mode line stops the extrusion one and is the result.
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "G90") return common::Error("refused");
    return std::nullopt;
  });
  EXPECT_EQ(Run(lib->RestoreMovementMode()), Events{"line: G90"});
  EXPECT_FALSE(last);
  EXPECT_EQ(Run(lib->ZHop(1, 0)), (Events{"line: G91", "line: G0 Z1.000000", "line: G90"}));
  EXPECT_TRUE(last);
}

TEST_F(FixedActionsTest, TheTrackerTakesTheMachinePositionLessTheToolOffset) {
  ASSERT_TRUE(store.SaveXYOffset(0, 1.5, 0));
  ASSERT_TRUE(store.SaveZOffset(0.2));
  recording::PrinterState state = recording::DefaultState(printer_model);
  state.objects["toolhead"] = {{"homed_axes", "xyz"}, {"position", {11.5, 20, 5.2, 3}}};
  printer = std::make_unique<recording::RecordingPrinter>(state);
  lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
  lib->PositionTracker.SetRelative('X', true);
  lib->PositionTracker.SetAxisPosition('X', 100);
  EXPECT_TRUE(Run(lib->SetPosTrackerFromMechanic()).empty());
  ASSERT_TRUE(last);
  EXPECT_DOUBLE_EQ(lib->PositionTracker.GetAxisPosition('X'), 10);
  EXPECT_DOUBLE_EQ(lib->PositionTracker.GetAxisPosition('Y'), 20);
  EXPECT_DOUBLE_EQ(lib->PositionTracker.GetAxisPosition('Z'), 5);

  state.objects["toolhead"] = {{"position", "none"}};
  printer = std::make_unique<recording::RecordingPrinter>(state);
  lib->HWInteractionAPI = printer->Services(&store).HWInteractionAPI;
  (void)Run(lib->SetPosTrackerFromMechanic());
  EXPECT_FALSE(last);
  EXPECT_DOUBLE_EQ(lib->PositionTracker.GetAxisPosition('X'), 10);
}

class SavedPositionsTest : public recording::LibTest {};

TEST_F(SavedPositionsTest, RestoresGoBackToTheSavedJobPositionWithTheCurrentOffset) {
  (void)Move("G1 X10 Y20 Z5 F3000");
  ASSERT_TRUE(store.SaveXYOffset(0, 1, 0));
  ASSERT_TRUE(store.SaveZOffset(0.2));
  (void)Run(lib->SavePosition());
  EXPECT_EQ(Run(lib->RestorePositionXYZ()),
            (Events{"line: G1 X11.000000 Y20.000000 Z5.200000 F10000.000000", "line: G1 F3000.000000"}));
  EXPECT_EQ(lib->SavedPositionCount(), 0u);
  EXPECT_TRUE(Run(lib->RestorePositionXY()).empty());
  EXPECT_TRUE(last);

  (void)Run(lib->SavePosition());
  (void)Move("G1 Z7 F1200");
  (void)Run(lib->SavePosition());
  EXPECT_EQ(Run(lib->RestorePositionZ()), (Events{"line: G1 Z7.200000 F10000.000000", "line: G1 F1200.000000"}));
  EXPECT_EQ(Run(lib->RestorePositionZ()), (Events{"line: G1 Z5.200000 F10000.000000", "line: G1 F3000.000000"}));

  (void)Run(lib->SavePosition());
  lib->PositionTracker.SetRelative('E', true);
  EXPECT_EQ(Run(lib->RestorePositionXYnZ()),
            (Events{"line: G90", "line: G1 X11.000000 Y20.000000 F10000.000000", "line: G1 Z7.200000 F10000.000000",
                    "line: G1 F1200.000000", "line: G90", "line: M83"}));
  (void)Run(lib->SavePosition());
  EXPECT_TRUE(Run(lib->PopNDelPosition()).empty());
  EXPECT_EQ(lib->SavedPositionCount(), 0u);
  EXPECT_TRUE(Run(lib->PopNDelPosition()).empty());
}

// In a job that moves in relative coordinates the way back and the standby point are
// still absolute, the job's modes come back after them, and the way back goes to the lift
// held where the position was saved (an open travel hop), which a held lift taken later
// does not change.
TEST_F(SavedPositionsTest, TheWayBackIsAbsoluteInARelativeJobAndKeepsTheLiftHeldThere) {
  (void)Move("G1 X10 Y20 Z5 F3000");
  lib->PositionTracker.SetRelative('X', true);
  lib->PositionTracker.SetRelative('Y', true);
  lib->PositionTracker.SetRelative('Z', true);
  lib->HeldLift = 0.4;
  (void)Run(lib->SavePosition());
  (void)Run(lib->HeldZHop(1, 600));
  EXPECT_DOUBLE_EQ(lib->HeldLift, 1.4);
  EXPECT_EQ(Run(lib->RestorePositionXYnZ()),
            (Events{"line: G90", "line: G1 X10.000000 Y20.000000 F10000.000000", "line: G1 Z5.400000 F10000.000000",
                    "line: G1 F3000.000000", "line: G91", "line: M82"}));
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0.4);
  EXPECT_EQ(Run(lib->GoToStandbyXY()),
            (Events{"line: G90", "line: G0 X180.000000 Y340.000000 F10000.000000", "line: G91", "line: M82"}));
  EXPECT_EQ(Run(lib->GoToStandby()), (Events{"line: G90", "line: G0 X180.000000 Y340.000000 Z80.000000 F10000.000000",
                                             "line: G91", "line: M82"}));

  // A motion host that refuses the absolute mode: nothing moves, the modes go back.
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "G90") return common::Error("refused");
    return std::nullopt;
  });
  (void)Run(lib->SavePosition());
  EXPECT_EQ(Run(lib->RestorePositionXYnZ()),
            (Events{"line: G90", "line: G1 F3000.000000", "line: G91", "line: M82"}));
  EXPECT_EQ(Run(lib->GoToStandbyXY()), (Events{"line: G90", "line: G91", "line: M82"}));
  EXPECT_EQ(Run(lib->GoToStandby()), (Events{"line: G90", "line: G91", "line: M82"}));

  // The job's own absolute Z move ends what was held.
  printer->SetFailure({});
  lib->PositionTracker.SetRelative('Z', false);
  (void)Move("G1 Z6");
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0);
}

// The motion host refuses a move beyond the top of the print volume: the nozzle stays,
// so such a lift is neither held nor recorded as standing, and a later way back does
// not take the nozzle down by it.
TEST_F(SavedPositionsTest, ALiftBeyondTheTopOfThePrintVolumeIsNotHeld) {
  std::vector<std::optional<double>> told;
  lib->LiftRecorder = [&told](std::optional<double> lift) { told.push_back(lift); };
  // The print volume ends at 610; tool 0 stands 0.25 mm higher than the job's Z.
  ASSERT_TRUE(store.SaveZOffset(0.25));
  (void)Move("G1 X10 Y20 Z608.5 F3000");
  struct Case {
    const char* name;
    double height;
    bool held;
  };
  const Case cases[] = {{"fits to the top", 1.25, true}, {"beyond the top", 1.5, false}};
  for (const Case& c : cases) {
    lib->HeldLift = 0;
    told.clear();
    EXPECT_EQ(lib->LiftFits(c.height), c.held) << c.name;
    (void)Run(lib->SavePosition());
    (void)Run(lib->LiftAway(c.height, 600));
    EXPECT_DOUBLE_EQ(lib->HeldLift, c.held ? c.height : 0) << c.name;
    ASSERT_EQ(told.size(), 2u) << c.name;
    EXPECT_EQ(told[0], std::nullopt) << c.name;
    EXPECT_EQ(told[1], c.held ? std::optional<double>(c.height) : std::nullopt) << c.name;
    (void)Run(lib->RestorePositionXYnZ());
    EXPECT_DOUBLE_EQ(lib->HeldLift, 0) << c.name;
  }
  // A lowering always fits, and so does a lift from below the top by what was held.
  EXPECT_TRUE(lib->LiftFits(-600));
  lib->HeldLift = -1;
  EXPECT_TRUE(lib->LiftFits(2.25));
  (void)Run(lib->HeldZHop(2.25, 600));
  EXPECT_DOUBLE_EQ(lib->HeldLift, 1.25);
  (void)Run(lib->HeldZHop(0.25, 600));
  EXPECT_DOUBLE_EQ(lib->HeldLift, 1.25);
}

class TimePenaltyTest : public recording::LibTest {};

TEST_F(TimePenaltyTest, NestedSpansCountOnceFromTheEarliestStart) {
  lib->StartTimePenalty();
  clock.Advance(2s);
  lib->StartTimePenalty();
  clock.Advance(3s);
  lib->StopTimePenalty();
  EXPECT_EQ(lib->GetTimePenalty(), 5s);
  clock.Advance(1s);
  EXPECT_EQ(lib->GetTimePenalty(), 6s);
  lib->StopTimePenalty();
  clock.Advance(4s);
  EXPECT_EQ(lib->GetTimePenalty(), 6s);
  // A stop without a start changes nothing; the next start opens a fresh span.
  lib->StopTimePenalty();
  lib->StartTimePenalty();
  clock.Advance(1s);
  EXPECT_EQ(lib->GetTimePenalty(), 7s);
  lib->StartTimePenalty();
  lib->StartTimePenalty();
  lib->StopAllTimePenalties();
  clock.Advance(1s);
  EXPECT_EQ(lib->GetTimePenalty(), 7s);
  EXPECT_EQ(lib->TimeNowWithoutPenalty(), clock.WallNow() - 7s);
}

TEST_F(TimePenaltyTest, TheLibraryClockIsTheOwnersWhenGiven) {
  EXPECT_EQ(lib->CurrentTime(), clock.WallNow());
  const auto fixed = common::Clock::WallTime(std::chrono::hours(1));
  lib->Now = [fixed] { return fixed; };
  EXPECT_EQ(lib->CurrentTime(), fixed);
}

TEST(HeaterShortName, IsTheLastWord) {
  EXPECT_EQ(HeaterShortName("heater_generic chamber"), "chamber");
  EXPECT_EQ(HeaterShortName("extruder tool_0"), "tool_0");
  EXPECT_EQ(HeaterShortName("heater_bed"), "heater_bed");
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

// G28 and the homing behind it, played through the parser on a jet-switch printer.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/parser_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;
using common::Json;
using recording::Events;
using recording::Count;
using recording::Matching;


// The reply of a stall after `travelled` mm on an axis that the homing set to `start`.
Json StallReply(int axis, double start, double travelled, double retract = 5, bool moved = true) {
  Json probe = {0, 0, 0, 0};
  probe[axis] = start - travelled;
  Json position = probe;
  position[axis] = start - travelled + retract;
  return {{"result", {{"position", position}, {"probe_position", probe}, {"moved", moved}, {"retract", retract}}}};
}

// Type 12: two tools on a jet-switch head with a plain probe, one Z stepper, home point
// (-15.1, -8), print volume 201 x 201 x 210: the stall-detection start is 316.1 in X
// and 309 in Y.
class HomingTest : public recording::ParserTest {
 protected:
  HomingTest() : ParserTest(recording::JetSwitchPrinter(12)) {}
};

TEST_F(HomingTest, TheAxesNamedAreHomedInTheirOrder) {
  struct Case {
    const char* line;
    Events states;
    bool travel_to_y20;
    bool preheat;
  };
  const Case cases[] = {
      {"G28",
       {"state: Поиск нуля по Y", "state: Поиск нуля по X", "state: Поиск нуля по Z", "state: Уточнение положения сопла 1",
        "state: Уточнение положения сопла 2"},
       true, true},
      {"G28 X", {"state: Поиск нуля по X"}, false, false},
      {"G28 Y", {"state: Поиск нуля по Y"}, false, false},
      {"G28 X Y", {"state: Поиск нуля по Y", "state: Поиск нуля по X"}, true, false},
      {"G28 Z S", {"state: Поиск нуля по Z"}, false, true},
      {"G28 Z", {"state: Поиск нуля по Z", "state: Уточнение положения сопла 1", "state: Уточнение положения сопла 2"},
       false, true},
  };
  for (const Case& c : cases) {
    const Events got = Play({c.line});
    ASSERT_TRUE(last) << c.line << ": " << last.error().Message();
    EXPECT_EQ(Matching(got, "state: "), c.states) << c.line;
    EXPECT_EQ(got.front(), "line: BED_MESH_CLEAR") << c.line;
    EXPECT_EQ(Count(got, "line: G0 Y20.000000 F10000.000000"), c.travel_to_y20 ? 1u : 0u) << c.line;
    EXPECT_EQ(Count(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80"), c.preheat ? 1u : 0u) << c.line;
    EXPECT_EQ(Count(got, "line: Z_TILT"), 0u) << c.line;
    EXPECT_EQ(got.back().rfind("line: SET_TMC_FIELD", 0), 0u) << c.line << ": the requested speed mode last";
  }
}

// The homing's travels, back-offs and tool changes go to points of the machine: in a
// relative job they are sent absolute and the job's mode comes back at the end; an
// absolute job's homing sends no mode lines of its own.
TEST_F(HomingTest, InARelativeJobTheHomingMovesAbsolutelyAndGivesTheModeBack) {
  for (const char* line : {"G28", "G28 X Y"}) {
    SCOPED_TRACE(line);
    const Events got = Play({"G91", line});
    ASSERT_TRUE(last) << last.error().Message();
    const auto absolute = std::find(got.begin(), got.end(), "line: G90");
    const auto travel = std::find(got.begin(), got.end(), "line: G0 Y20.000000 F10000.000000");
    ASSERT_NE(travel, got.end());
    EXPECT_LT(absolute, travel) << "the travel to Y 20 went out relative";
    EXPECT_EQ(Count(Events(travel, got.end()), "line: G91"), 1u) << "the job's mode, once, at the end";
    EXPECT_EQ(Matching(got, "line: G91").size(), 2u);
    EXPECT_TRUE(lib->PositionTracker.IsRelative('X'));
    EXPECT_TRUE(lib->PositionTracker.IsRelative('Z'));
  }
  const Events plain = Play({"G90", "G28"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Count(plain, "line: G90"), 1u) << "only the job's own";
  EXPECT_EQ(Count(plain, "line: G91"), 0u);
}

TEST_F(HomingTest, ZIsBasedOnTheFirstToolAndTheOthersGetTheirOffsets) {
  // The probe finds 0.3 for the Z homing, then 0.1 for tool 0 and 0.25 for tool 1.
  printer->SetProbeHeights({0.3, 0.1, 0.25});
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {100, 190, 0, 0}}});
  const Events got = Play({"G28 Z"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(got, "line: SET_KINEMATIC_POSITION Z="),
            (Events{"line: SET_KINEMATIC_POSITION Z=210.000000", "line: SET_KINEMATIC_POSITION Z=-0.300000",
                    "line: SET_KINEMATIC_POSITION Z=-0.100000"}));
  EXPECT_DOUBLE_EQ(store.GetToolZOffset(1), 0.25);
  EXPECT_EQ(Matching(got, "line: PROBE "),
            (Events{"line: PROBE PROBE=PROBE PROBE_SPEED=10.000000 SAMPLES=1 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
                    "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average",
                    "line: PROBE PROBE=PROBE PROBE_SPEED=3.000000 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
                    "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average",
                    "line: PROBE PROBE=PROBE PROBE_SPEED=3.000000 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 LIFT_SPEED=3 "
                    "SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=6 SAMPLES_RESULT=average"}));
  // Tool 1 is probed at the probing position plus its offset; the first tool is active
  // at the end, at the probing position.
  EXPECT_EQ(Count(got, "line: G0 X90.200000 Y190.000000"), 1u);
  EXPECT_EQ(Matching(got, "line: ACTIVATE_EXTRUDER").back(), "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_0\"");
  EXPECT_EQ(store.GetCurrentTool(), 0);
}

TEST_F(HomingTest, OnlyColdNozzlesAreWarmedAndTheyGoOffAgain) {
  printer->SetHeater("extruder tool_0", {214, 215});
  const Events got = Play({"G28 Z S"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(got, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  // The Z probing waits for the warmed nozzle.
  const auto warm = std::find(got.begin(), got.end(), "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80");
  const auto probe = std::find_if(got.begin(), got.end(), [](const std::string& e) { return e.rfind("line: PROBE ", 0) == 0; });
  EXPECT_GT(std::count(warm, probe, "sleep: 1000 ms"), 0);
}

TEST_F(HomingTest, AFailureAfterThePreheatSwitchesTheWarmedNozzlesOff) {
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.rfind("PROBE ", 0) == 0) return common::Error("Probe triggered prior to movement");
    return std::nullopt;
  });
  const Events got = Play({"G28"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "Probe triggered prior to movement");
  EXPECT_EQ(Events(got.end() - 2, got.end()),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  // The time penalty of the line is closed.
  const auto penalty = lib->GetTimePenalty();
  clock.Advance(10s);
  EXPECT_EQ(lib->GetTimePenalty(), penalty);
}

TEST_F(HomingTest, UnreadableNozzlesEndTheHomingBeforeAnyAxisMoves) {
  printer->FailHeaters(common::Error("state module down"));
  Events got = Play({"G28"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "G28: Не удалось получить состояния нагревов сопел");
  EXPECT_EQ(Count(got, "payload:"), 0u);
  printer->FailHeaters(std::nullopt);
  recording::PrinterState s = State();
  s.heaters.erase("extruder tool_1");
  WithState(s);
  got = Play({"G28"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "G28: Не удалось получить состояния нагрева сопла 1");
  EXPECT_EQ(Count(got, "payload:"), 0u);
  EXPECT_EQ(Count(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"), 1u) << "tool 0 was warmed already";
}

TEST_F(HomingTest, AStallAfterTheBackOffIsAcceptedAtOnce) {
  EXPECT_EQ(Run(commands::HomeWithStallguard(lib.get(), commands::Axis::Y)),
            (Events{"line: SET_KINEMATIC_POSITION y=0.000000 SET_HOMED=y", "line: G1 y5.000000", "line: DRAV_WAIT_MOVES",
                    "line: SET_KINEMATIC_POSITION y=309.000000 SET_HOMED=y",
                    R"(payload: {"method":"homing/probe_xy","params":{"Y":0.0,"speed":50.0,"retract":5.0,"retract_speed":166.66666666666666}})",
                    "line: SET_KINEMATIC_POSITION y=-3.000000 SET_HOMED=y"}));
  ASSERT_TRUE(last);
}

TEST_F(HomingTest, AStallAtTheWrongDistanceIsRetriedABoundedNumberOfTimes) {
  // 4.4 mm, then 5 mm: the second pass needs no back-off of its own.
  printer->AddReplies("homing/probe_xy", {StallReply(0, 316.1, 4.4), StallReply(0, 316.1, 5)});
  Events got = Run(commands::HomeWithStallguard(lib.get(), commands::Axis::X));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(got, "line: SET_KINEMATIC_POSITION"),
            (Events{"line: SET_KINEMATIC_POSITION x=0.000000 SET_HOMED=x", "line: SET_KINEMATIC_POSITION x=316.100000 SET_HOMED=x",
                    "line: SET_KINEMATIC_POSITION x=316.100000 SET_HOMED=x",
                    "line: SET_KINEMATIC_POSITION x=-10.100000 SET_HOMED=x"}));
  // A back-off the host cut short is made up before the next pass.
  printer->AddReplies("homing/probe_xy", {StallReply(0, 316.1, 30, 3), StallReply(0, 316.1, 5)});
  got = Run(commands::HomeWithStallguard(lib.get(), commands::Axis::X));
  ASSERT_TRUE(last);
  EXPECT_EQ(got[5], "line: SET_KINEMATIC_POSITION x=-12.100000 SET_HOMED=x");
  EXPECT_EQ(got[6], "line: G0 x-10.100000 F10000.000000");

  // An obstruction: every stall comes early, and the homing gives up.
  std::vector<Json> early(10, StallReply(0, 316.1, 2));
  printer->AddReplies("homing/probe_xy", early);
  got = Run(commands::HomeWithStallguard(lib.get(), commands::Axis::X));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "stall-detection homing of x: no stall 5.0 mm after the back-off in 5 attempts");
  EXPECT_EQ(Count(got, "payload:"), 5u);
}

TEST_F(HomingTest, AFailedProbeEndsTheHomingAndACancelStopsTheMotors) {
  printer->AddReplies("homing/probe_xy", {StallReply(1, 309, 5, 5, /*moved=*/false)});
  (void)Run(commands::HomeWithStallguard(lib.get(), commands::Axis::Y));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "probexy: res = -2.000000;");
  // (Played directly: the player itself stops before an action while a cancel is due.)
  printer->RequestCancel(true);
  printer->ClearEvents();
  EXPECT_TRUE(commands::HomeWithStallguard(lib.get(), commands::Axis::Y)());
  EXPECT_EQ(printer->Events(), Events{"line: M84"});
}

TEST_F(HomingTest, PrintTimeEstimationHomesWithTheHostsOwnG28) {
  lib->TimeCalculator = true;
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {1, 2, 3, 0}}});
  ExpectLines({{"G28 Y", {"line: G28 Y"}}, {"G28", {"line: G28 X Y Z"}}, {"G28 X Z", {"line: G28 X Z"}}});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), 1);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('Z'), 3);
}

TEST_F(HomingTest, TheZTiltFollowsOnlyOnSeveralZSteppersWhenWanted) {
  struct Case {
    const char* line;
    int z_steppers;
    std::optional<bool> autoleveling;
    bool tilt;
  };
  const Case cases[] = {
      {"G28", 4, std::nullopt, true},  {"G28 Z", 4, true, true}, {"G28 Z S", 4, true, false},
      {"G28 X", 4, true, false},       {"G28", 4, false, false}, {"G28 Z", 1, true, false},
  };
  for (const Case& c : cases) {
    printer_model.ZAxisSteppersAmount = c.z_steppers;
    MakeLib(true);
    MakeParser();
    if (c.autoleveling) {
      ASSERT_TRUE(store.SetAutolevelingBeforePrintState(*c.autoleveling));
    }
    const Events got = Play({c.line});
    ASSERT_TRUE(last) << c.line << ": " << last.error().Message();
    EXPECT_EQ(Count(got, "state: Выравнивание платформы"), c.tilt ? 1u : 0u) << c.line << " " << c.z_steppers;
  }
}

// The wrappers of a homing's actions keep the closing mark, on the action and on each
// action of its continuation, so a player that cuts the list still finds them.
TEST_F(HomingTest, TheWrappersKeepTheClosingMark) {
  auto open = std::make_shared<bool>(false);
  const std::vector<std::pair<const char*, std::function<GCodeAction(GCodeAction)>>> wrappers = {
      {"load cell", [&](GCodeAction a) { return commands::restoreLoadCellSampleRateOnError(std::move(a), lib.get()); }},
      {"time penalty", [&](GCodeAction a) { return commands::stopTimePenaltyOnError(lib.get(), std::move(a), open); }},
  };
  const GCodeAction plain = [] { return common::Ok(); };
  const GCodeAction more = [plain] { return common::Status(common::Fail(PlayMore({Closing(plain), plain}))); };
  for (const auto& [name, wrap] : wrappers) {
    EXPECT_TRUE(IsClosing(wrap(Closing(plain)))) << name;
    EXPECT_TRUE(IsClosing(wrap(wrap(Closing(plain))))) << name;
    EXPECT_FALSE(IsClosing(wrap(plain))) << name;
    const common::Status result = wrap(more)();
    ASSERT_FALSE(result) << name;
    const NeedsMoreToBePlayed* continuation = AsContinuation(result.error());
    ASSERT_NE(continuation, nullptr) << name;
    ASSERT_EQ(continuation->Actions.size(), 2u) << name;
    EXPECT_TRUE(IsClosing(continuation->Actions[0])) << name;
    EXPECT_FALSE(IsClosing(continuation->Actions[1])) << name;
  }
}

TEST_F(HomingTest, TheWholeLineCountsAsWaitingTime) {
  // Every sleep of the homing (settling, heat waits) passes on the test's clock.
  const auto before = lib->GetTimePenalty();
  (void)Play({"G28"});
  ASSERT_TRUE(last);
  EXPECT_GT(lib->GetTimePenalty(), before);
  const auto after = lib->GetTimePenalty();
  clock.Advance(5s);
  EXPECT_EQ(lib->GetTimePenalty(), after);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

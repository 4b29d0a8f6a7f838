// The plain dialect line by line: what each job line makes the printer receive.
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"

#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/recording_printer/parser_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;

using recording::ParserTest;

TEST_F(ParserTest, MovesAndModes) {
  // A non-zero override replaces the job's own feed rate: F1200 goes out as F600, so 10 mm at 10
  // mm/s takes 1 s.
  lib->MoveFeedrateOverride->store(600);
  EXPECT_EQ(Play({"G1 X10 F1200"}), Events{"move: G1 X10.000000 F600.000000 (1 s)"});
  lib->MoveFeedrateOverride->store(0);
  // With the override back at 0, moves without an F keep the 600 sent before: 5 mm takes 0.5 s,
  // where 1200 would give 0.25 s.
  EXPECT_EQ(Play({"G91", "G1 X5", "G1 X5", "M83", "G1 E1", "M400"}),
            (Events{"line: G91", "move: G1 X5.000000 (0.5 s)", "move: G1 X5.000000 (0.5 s)", "line: M83",
                    "move: G1 E1.000000 (0.1 s)", "line: DRAV_WAIT_MOVES"}));
  // X is 10 from the absolute move plus two relative moves of 5. G91 made Z relative as well,
  // although no line here moved it.
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), 20);
  EXPECT_TRUE(lib->PositionTracker.IsRelative('Z'));
  EXPECT_TRUE(lib->PositionTracker.IsRelative('E'));
  // A refused mode line leaves the tracker as it was and ends the line with its error.
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "G90" || line == "M82") return common::Error("refused");
    return std::nullopt;
  });
  EXPECT_EQ(Play({"G90"}), Events{"line: G90"});
  EXPECT_FALSE(last);
  // M82 is tried separately because it governs E alone; both checks below need the relative modes
  // set by G91 and M83 to have survived the refusals.
  EXPECT_EQ(Play({"M82"}), Events{"line: M82"});
  EXPECT_TRUE(lib->PositionTracker.IsRelative('X'));
  EXPECT_TRUE(lib->PositionTracker.IsRelative('E'));
}

// A job's dwell is the motion host's, in its timeline after the moves before it, never a
// wait on the server that would overlap those moves.
TEST_F(ParserTest, DwellsInChunksOfASecond) {
  // P counts milliseconds and S seconds, so S2.5 is 2500 ms, cut into 1000, 1000 and 500. Zero,
  // negative and missing times send nothing, and an unreadable P does not fall back to the S
  // beside it. 1e400 overflows a double, and 9300000000 s is 9.3e18 ns, more than the 9.22e18 that
  // a signed 64-bit count holds.
  ExpectLines({
      {"G4 P1500", {"line: G4 P1000.000000", "line: G4 P500.000000"}},
      {"G4 S2.5", {"line: G4 P1000.000000", "line: G4 P1000.000000", "line: G4 P500.000000"}},
      {"G4 P0.5", {"line: G4 P0.500000"}},
      {"G4 S0", {}},
      {"G4 P-5", {}},
      {"G4", {}},
      {"G4 Pabc S1", {}},
      {"G4 P1e400", {}},
      {"G4 S9300000000", {}},
  });
  // The player checks for a pause between the chunks.
  bool paused_once = false;
  WithState(State(), [&](const std::string& event) {
    // The assignment inside the call sets the flag while requesting the pause; without the flag
    // the second full chunk would ask for another pause after the resume.
    if (event == "line: G4 P1000.000000" && !paused_once) printer->RequestPause(paused_once = true);
  });
  // The queue is kept by the test instead of going through Play, because the chunks left at the
  // pause stay in it and the second Play call continues from there.
  ActionSetQueue q = ToDeQueue(parser->CommandToActions("G4 P2500"));
  ASSERT_TRUE(q.Play(lib.get()));
  EXPECT_EQ(printer->Events(), Events{"line: G4 P1000.000000"});
  printer->RequestPause(false);
  ASSERT_TRUE(q.Play(lib.get()));
  // The events were not cleared at the pause, so the list holds the first chunk once, followed by
  // the two that were left.
  EXPECT_EQ(printer->Events(),
            (Events{"line: G4 P1000.000000", "line: G4 P1000.000000", "line: G4 P500.000000"}));
}

TEST_F(ParserTest, TheExtruderResetNeedsEAndTracksOnlyE) {
  // Without an E the line is dropped. With one it is sent whole, Z1 included, yet the tracker
  // takes over just the E value and its Z stays 0.
  ExpectLines({{"G92 X0", {}}, {"G92 E2 Z1", {"line: G92 E2 Z1"}}});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 2);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('Z'), 0);
  ExpectLines({{"G92 E0", {"line: G92 E0"}}});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 0);
  // A hook before the reset that asks for actions first stops the reset there.
  lib->CommandsHooks.G92BeforeReset.RegisterHook([this](ActionsLib* const&) {
    // PlayMore travels in the error channel but is a request for further actions, not a failure.
    // Here it takes the place of the reset, so E5 is neither sent nor tracked.
    return common::Fail(PlayMore({lib->SendIgnoringAction("M117 before")}));
  });
  ExpectLines({{"G92 E5", {"line: M117 before"}}});
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), 0);
}

TEST_F(ParserTest, BedAndChamberTemperatures) {
  // Targets are whole decimal numbers: 060 reads as 60, while hexadecimal, fractional and missing
  // values send nothing. A chamber target sets its two fans before the heater.
  ExpectLines({
      {"M140 S060", {"bed: target 60"}},  // decimal, not octal
      {"M140 S0x3C", {}},
      {"M140 S60.5", {}},
      {"M140", {}},
      {"M141 S50", {"line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000", "line: SET_FAN_SPEED FAN=intake SPEED=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=50"}},
  });
  recording::PrinterState s = State();
  // Heaters in the recording printer now warm up as the simulated sleeps pass, so the waits below
  // come to an end.
  s.heat_rate = 50;
  WithState(s);
  EXPECT_EQ(Play({"M190 S60"}), (Events{"sleep: 100 ms", "busy: true", "state: Ожидание нагрева стола", "bed: target 60",
                                        "sleep: 1000 ms", "clear state"}));
  // Above the chamber's maximum the wait is for the maximum.
  EXPECT_EQ(Play({"M191 S120"}),
            (Events{"line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000", "line: SET_FAN_SPEED FAN=intake SPEED=0",
                    "sleep: 100 ms", "busy: true", "state: Ожидание нагрева камеры",
                    "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=70", "sleep: 1000 ms", "clear state",
                    "clear state"}));
  // With the chamber switched off in the settings its words are swallowed whole: neither the fans
  // nor the heater get a line.
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  ExpectLines({{"M141 S50", {}}, {"M191 S50", {}}});
}

TEST_F(ParserTest, NozzleWaitsAreOneOrTwoSided) {
  recording::PrinterState s = State();
  s.heat_rate = 50;
  WithState(s);
  // At a heat rate of 50 the nozzle needs three sleeps of 1000 ms to reach 150.
  EXPECT_EQ(Play({"M109 S150"}),
            (Events{"busy: true", "state: Ожидание нагрева сопла 1", "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=150",
                    "sleep: 1000 ms", "sleep: 1000 ms", "sleep: 1000 ms", "clear state", "clear state"}));
  // The nozzle is at 200 with its target already 150. S waits for heating alone, so it returns
  // without a sleep, and the unchanged target is not sent again.
  printer->SetHeater("extruder tool_0", {200, 150});
  EXPECT_EQ(Play({"M109 S150"}), (Events{"busy: true", "state: Ожидание нагрева сопла 1", "clear state"}));
  // The same starting point for R, which also waits for cooling: one sleep brings 200 down to 150.
  printer->SetHeater("extruder tool_0", {200, 150});
  EXPECT_EQ(Play({"M109 R150"}),
            (Events{"busy: true", "state: Ожидание нагрева сопла 1", "sleep: 1000 ms", "clear state", "clear state"}));
  // A missing or unreadable temperature, T1 on this printer and a target of 70000 each leave the
  // printer untouched.
  ExpectLines({{"M109", {}}, {"M109 T0 Sx", {}}, {"M109 T1 S150", {}}, {"M109 S70000", {}}});
}

TEST_F(ParserTest, SpeedFactorLayerAndSwallowedWords) {
  ExpectLines({{"M220 S150", {}}});
  EXPECT_EQ(lib->SpeedFactor->load(), 1.5);
  // Zero, infinite and negative percentages are ignored and the earlier 1.5 stays in force; a bare
  // M220 is what returns the factor to 1.
  ExpectLines({{"M220 S0", {}}, {"M220 Sinf", {}}, {"M220 S-5", {}}});
  EXPECT_EQ(lib->SpeedFactor->load(), 1.5);
  ExpectLines({{"M220", {}}});
  EXPECT_EQ(lib->SpeedFactor->load(), 1);

  // Both lines run before the layer is read, so 12 also shows that the fractional L1.5 did not
  // overwrite it.
  ExpectLines({{"M532 L12", {}}, {"M532 L1.5", {}}});
  EXPECT_EQ(store.GetCurrentLayer(), 12);

  // These words have table rows that yield no actions; a missing row would send them on as
  // written. The last entry shows that a lower-case word with a trailing comment is caught too.
  ExpectLines({{"M112", {}}, {"M999", {}}, {"EMERGENCY_STOP", {}}, {"FIRMWARE_RESTART", {}}, {"RESTART", {}},
               {"SAVE_CONFIG", {}}, {"CANCEL_PRINT", {}}, {"cancel_print ; from the slicer", {}}});
}

TEST_F(ParserTest, UnknownWordsGoAsTheJobWroteThem) {
  ExpectLines({
      {"M117 Hello ; greeting", {"line: M117 Hello ; greeting"}},
      {"", {"line: "}},
      {"  ; only a note", {"line:   ; only a note"}},
  });
  // HasCommand compares the word exactly as given, so a caller must pass it in upper case,
  // although job lines are accepted in lower case.
  EXPECT_TRUE(parser->HasCommand("G1"));
  EXPECT_FALSE(parser->HasCommand("M117"));
  EXPECT_FALSE(parser->HasCommand("g1"));
}

// Arcs and firmware retraction are the motion host's: they go on to it. The slicers'
// progress, limits, linear advance and object labels are no command for it.
TEST_F(ParserTest, OtherSlicersWordsAreKnown) {
  ExpectLines({
      {"M73 P40 R12", {}},
      {"M201 X5000 Y5000 Z100 E5000", {}},
      {"M203 X500 Y500 Z12 E120", {}},
      {"M205 X8 Y8 Z0.4 E4.5", {}},
      {"M900 K0.04", {}},
      {"M486 S1 Aouter_wall", {}},
      {"M486 S-1", {}},
      {"G3 X20 Y10 I5 J0 E0.8 F1800", {"line: G3 X20.000000 Y10.000000 E0.800000 F1800.000000 I5 J0"}},
      {"G10", {"line: G10"}},
      {"G11", {"line: G11"}},
  });
}

// An arc gets what a line gets: the tool's offset on its absolute axes, the speed
// factor on its feed rate, the tracker at its end and its extrusion counted as filament
// used; its centre or radius goes as the job wrote it, and so does an axis that does not
// read (the motion host refuses it as it would have).
TEST_F(ParserTest, ArcsGetWhatALineGets) {
  // Tool 0 is shifted by 1.5 in X. The printer is sent X11.5 for the job's X10, while the tracker
  // keeps the job's own coordinate, 10.
  ASSERT_TRUE(store.SaveXYOffset(0, 1.5, 0));
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  struct Step {
    const char* line;
    Events events;
    double x, y, e, used;  // the tracker after it, and the filament used so far
  };
  // Filament used grows by the change in E: absolute E1 then E3 adds 1 and 2, and after M83 each
  // E0.5 adds 0.5, ending at 4. The arc with the unreadable X moves neither the tracker nor the
  // counter. Under G91 the X-10 goes out without the tool offset and takes the tracker from 20 to
  // 10.
  const Step steps[] = {
      {"G2 X10 Y10 I5 J0 E1 F1200", {"line: G2 X11.500000 Y10.000000 E1.000000 F1200.000000 I5 J0"}, 10, 10, 1, 1},
      {"G3 X20 Y10 R5 E3", {"line: G3 X21.500000 Y10.000000 E3.000000 R5"}, 20, 10, 3, 3},
      {"G2 X1.2.3 I5", {"line: G2 X1.2.3 I5"}, 20, 10, 3, 3},
      {"M83", {"line: M83"}, 20, 10, 3, 3},
      {"G2 I5 E0.5", {"line: G2 E0.500000 I5"}, 20, 10, 3.5, 3.5},
      {"G91", {"line: G91"}, 20, 10, 3.5, 3.5},
      {"G3 X-10 Y0 I-5 E0.5", {"line: G3 X-10.000000 Y0.000000 E0.500000 I-5"}, 10, 10, 4, 4},
  };
  // The steps share one library and run in order, each building on the modes and positions left by
  // those before it.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(Play({s.line}), s.events);
    EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), s.x);
    EXPECT_EQ(lib->PositionTracker.GetAxisPosition('Y'), s.y);
    EXPECT_EQ(lib->PositionTracker.GetAxisPosition('E'), s.e);
    EXPECT_DOUBLE_EQ(lib->FilamentUsed->load(), s.used);
  }
  // The factor scales the feed rate as it is sent: 1000 times 1.5 gives F1500.
  lib->SpeedFactor->store(1.5);
  ExpectLines({{"G2 I5 F1000", {"line: G2 F1500.000000 I5"}}});
}

TEST_F(ParserTest, PressureAdvanceNamesTheFirstHeadsSharedStepper) {
  // The extruder named by the job is replaced by the first head's shared stepper, whatever the
  // slicer called it.
  ExpectLines({{"SET_PRESSURE_ADVANCE ADVANCE=0.05 extruder=extruder1",
                {"line: SET_PRESSURE_ADVANCE ADVANCE=0.05 EXTRUDER=shared_extruder_stepper"}}});
  printer->SetFailure([](std::string_view) { return common::Error("refused"); });
  (void)Play({"SET_PRESSURE_ADVANCE ADVANCE=0.05"});
  // A refused pressure advance does not fail the line, so a job goes on without it.
  EXPECT_TRUE(last);
}

// A head without a shared extruder stepper.
class PlainHead final : public hwdata::Toolhead {
 public:
  double GetExtruderRotationDistance() const override { return 22.5; }
  unsigned GetID() const override { return 0; }
  std::string GetZeltoName() const override { return ""; }
  // Index 0 is the one tool; other indexes give null, which callers have to check.
  hwdata::HeaterToolPtr GetTool(unsigned i) const override { return i == 0 ? tool_ : nullptr; }
  std::vector<hwdata::HeaterToolPtr> GetTools() const override { return {tool_}; }
  // Each call makes a new probe, so two results never compare equal as pointers.
  hwdata::ZHomingMethodPtr GetZHomingMethod() const override { return std::make_shared<hwdata::Probe>(); }
  common::Json ToJson() const override { return common::Json::object(); }

 private:
  // Held as a member so that GetTool and GetTools hand out the same object.
  hwdata::HeaterToolPtr tool_ = std::make_shared<hwdata::SimpleTool>("tool_0", geometry::Point2D{});
};

// The simple test printer with its heads replaced by a single PlainHead, so that the first head is
// the one lacking a shared stepper.
hwdata::Printer PlainHeadPrinter() {
  hwdata::Printer p = recording::SimplePrinter();
  p.Toolheads = {std::make_shared<PlainHead>()};
  return p;
}

class PlainHeadTest : public ParserTest {
 protected:
  PlainHeadTest() : ParserTest(PlainHeadPrinter()) {}
};

TEST_F(PlainHeadTest, PressureAdvanceWithoutASharedStepperNamesNoExtruder) {
  // The job's extruder parameter is removed in either spelling and nothing takes its place.
  ExpectLines({{"SET_PRESSURE_ADVANCE ADVANCE=0.05 extruder=extruder1 Extruder=x",
                {"line: SET_PRESSURE_ADVANCE ADVANCE=0.05"}}});
}

class JetSwitchTest : public ParserTest {
 protected:
  // The printer model is fixed in the fixture's constructor, hence a fixture of its own for the
  // tests that need both tool_0 and tool_1.
  JetSwitchTest() : ParserTest(recording::JetSwitchPrinter()) {}
};

TEST_F(JetSwitchTest, NozzleTemperaturesSwapOnlyTheToolNumberOfTheJob) {
  // With the heads inverted the job's T0 means tool_1 and T1 means tool_0. The stored tool 1 is
  // not swapped, and T-1 counts as no tool number.
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  ASSERT_TRUE(store.SaveCurrentTool(1));
  ExpectLines({
      // The stored tool is the physical one: tool 1 heats.
      {"M104 S210", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=210"}},
      {"M104 T-1 S210", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=210"}},
      // The job's tool numbers are the slicer's: T0 is the other nozzle.
      {"M104 T0 S200", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=200"}},
      {"M104 T1 S060", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=60"}},
      {"M104 T5 S200", {}},
      {"M104 T0 S200.5", {}},
      {"M104 T0", {}},
  });
  ASSERT_TRUE(store.SetToolhead0InvertedState(false));
  ExpectLines({{"M104 T0 S200", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"}}});
  // The nozzle is already at its target, so the wait ends without a sleep and the events show just
  // which nozzle was chosen.
  printer->SetHeater("extruder tool_0", {200, 200});
  EXPECT_EQ(Play({"M109 T0 S200"}), (Events{"busy: true", "state: Ожидание нагрева сопла 1", "clear state"}));
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  printer->SetHeater("extruder tool_1", {200, 200});
  // The state text numbers physical nozzles from 1, so the swapped T0 is announced as nozzle 2.
  EXPECT_EQ(Play({"M109 T0 S200"}), (Events{"busy: true", "state: Ожидание нагрева сопла 2", "clear state"}));
}

TEST_F(JetSwitchTest, HeaterAndPinWordsOfTheJobGoThroughTheSameLimits) {
  recording::PrinterState s = State();
  // A PT500 sensor caps its nozzle at 250. It is set for tool_0 alone, which is why 300 is cut
  // there and passes unchanged for tool_1.
  s.sensor_types["extruder tool_0"] = "PT500";
  WithState(s);
  // The cap applies to calibration too, and an absent TARGET means 0. Bed targets take the bed's
  // own route instead of a line, and a heater such as dryer passes as written. The tool head's
  // switch and power pins are swallowed in either letter case, while other pins go through.
  ExpectLines({
      {"SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=300", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=250"}},
      {"set_heater_temperature heater=tool_0 target=999", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=250"}},
      {"SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=300", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=300"}},
      {"SET_HEATER_TEMPERATURE HEATER=tool_0", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"}},
      {"SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=60", {"bed: target 60"}},
      {"SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=hot", {}},
      {"SET_HEATER_TEMPERATURE HEATER=dryer TARGET=50", {"line: SET_HEATER_TEMPERATURE HEATER=dryer TARGET=50"}},
      {"PID_CALIBRATE HEATER=tool_0 TARGET=400", {"line: PID_CALIBRATE HEATER=tool_0 TARGET=250"}},
      {"PID_CALIBRATE HEATER=heater_bed TARGET=100", {"line: PID_CALIBRATE HEATER=heater_bed TARGET=100"}},
      {"SET_PIN PIN=TH0_SW VALUE=1", {}},
      {"SET_PIN PIN=th0_pwr VALUE=0", {}},
      {"SET_PIN PIN=part_fan VALUE=0.5", {"line: SET_PIN PIN=part_fan VALUE=0.5"}},
  });
  // Without the watchdog's answer nothing is sent.
  printer->FailSensorTypes(common::Error("watchdog down"));
  ExpectLines({{"SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200", {}}, {"PID_CALIBRATE HEATER=tool_0 TARGET=200", {}}});
  // The last line ends with the error, so a caller can tell this silence from a swallowed word.
  EXPECT_FALSE(last);
}

TEST_F(ParserTest, EveryLineRunsTheCommandHooksEvenWithoutActions) {
  // Unlike the hook before an extruder reset, a start hook that asks for more actions does not
  // displace the line: its actions play first, then the line's own, here both dwell chunks, and
  // the end hook's come last.
  lib->CommandsHooks.OnCommandProcessStart.RegisterHook([this](ActionsLib* const&) {
    return common::Fail(PlayMore({lib->SendIgnoringAction("M117 start")}));
  });
  lib->CommandsHooks.OnCommandProcessEnd.RegisterHook([this](ActionsLib* const&) {
    return common::Fail(PlayMore({lib->SendIgnoringAction("M117 end")}));
  });
  ExpectLines({
      {"CANCEL_PRINT", {"line: M117 start", "line: M117 end"}},
      {"G4 P1500", {"line: M117 start", "line: G4 P1000.000000", "line: G4 P500.000000", "line: M117 end"}},
  });
}

TEST(CreateGCodeParser, UsesTheGivenLibraryOrMakesOne) {
  recording::RecordingPrinter printer(recording::PrinterState{});
  // The library is given this store's address, so the store is declared before it and destroyed
  // after it.
  storage::Storage store;
  std::shared_ptr<ActionsLib> lib =
      NewActionsLibWith(recording::SimplePrinter(), printer.Controls(), printer.Services(&store));
  // The null controls have no effect here, since they are used just when the factory has to make a
  // library itself.
  auto parser = CreateGCodeParser(recording::SimplePrinter(), nullptr, lib);
  EXPECT_EQ(parser->GetActionLib(), lib.get());
  EXPECT_EQ(parser->CommandToActions("G1 X1 ; a move").size(), 1u);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

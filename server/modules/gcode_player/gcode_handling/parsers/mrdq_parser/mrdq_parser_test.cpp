// The slicer dialect line by line: what each job line makes the printer receive.
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"

#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using recording::Count;
using recording::Events;
using recording::Matching;
using testing::MrdqParserTest;
using testing::TwoToolParserTest;

// Material: flow 98 %, retraction 0.5 mm / unretraction 0.4 mm at 40 mm/s, Z hop 0.3 mm.
// Speeds: perimeter 120, loop 90, support 60, travel 250, infill 150 mm/s.

TEST_F(MrdqParserTest, MovesAtTheUsersSpeedsWithTheMaterialsFlow) {
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  struct Case {
    const char* line;
    Events events;
  };
  const Case cases[] = {
      {"M1109 S11 V60 A3000 P1 Q8", {}},
      // No speed mode yet: the job's own acceleration.
      {"M1105 S11",
       {"line: SET_VELOCITY_LIMIT ACCEL=3000.000000", "line: SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=8.000000",
        "line: M106 S102.000000"}},
      // Travel at the user's travel speed, whatever the job says.
      {"G0 X10 Y10 F9000", {"move: G0 X10.000000 Y10.000000 F15000.000000 (0.056568542 s)"}},
      // At half the base velocity: half the user's 120 mm/s; E by the flow.
      {"G1 X20 E1 F1800", {"move: G1 X20.000000 E0.980000 F3600.000000 (0.166666666 s)"}},
      // Without F at the user's speed for the type.
      {"G1 X30 E2", {"move: G1 X30.000000 E1.960000 F7200.000000 (0.083333333 s)"}},
      {"G1 F600", {"move: G1 F1200.000000 (0 s)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Play({c.line}), c.events) << c.line;

  // On the first layer extruding moves run at half speed, travel does not.
  ASSERT_TRUE(store.SaveCurrentLayer(0));
  EXPECT_EQ(Play({"G1 X40 E3 F3600"}), Events{"move: G1 X40.000000 E2.940000 F3600.000000 (0.166666666 s)"});
  EXPECT_EQ(Play({"G1 X50 F3600"}), Events{"move: G1 X50.000000 F7200.000000 (0.083333333 s)"});
  EXPECT_EQ(Play({"G0 X60"}), Events{"move: G0 X60.000000 F15000.000000 (0.04 s)"});

  // A bridge type at the material's bridge speed; the recovery override on top.
  ASSERT_TRUE(store.SaveCurrentLayer(3));
  mrdq->SpeedOverride = 0.5;
  EXPECT_EQ(Play({"M1105 S4", "G1 X70 E4 F3000"}),
            (Events{"line: SET_VELOCITY_LIMIT ACCEL=7000.000000", "line: SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=1.000000",
                    "line: M106 S128", "move: G1 X70.000000 E3.920000 F375.000000 (1.6 s)"}));
}

TEST_F(MrdqParserTest, LineTypeDefinitions) {
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  mrdq->LineMap.SetSpeedMode(0, printer_model);
  EXPECT_EQ(Play({"M1109 S5 V60 A3000 P1"}), Events{});
  EXPECT_EQ(mrdq->LineMap.GetLine(5), (MrdqLine{5, 1, 60, 1000, 5})) << "the silent table's acceleration, Q 5";
  EXPECT_EQ(Play({"M1109 S5 V50 A3000 P2 Qx"}), Events{});
  EXPECT_EQ(mrdq->LineMap.GetLine(5), (MrdqLine{5, 2, 50, 1000, 5})) << "redefined; a bad Q is 5";
  EXPECT_EQ(mrdq->LineMap.GetCurrentLineType(), 0) << "a definition selects nothing";

  // Any missing or bad required word, and a base velocity that is not above 0, store
  // nothing.
  for (const char* line : {"M1109 S6 V60 A3000", "M1109 V60 A3000 P1", "M1109 S6 V60 Afast P1", "M1109 S6.5 V60 A3000 P1",
                           "M1109 S6 V0 A3000 P1", "M1109 S6 V-20 A3000 P1", "M1109 S6 Vnan A3000 P1",
                           "M1109 S6 V60 Ainf P1"}) {
    Play({line});
    EXPECT_EQ(mrdq->LineMap.GetLine(6), kDefaultLine) << line;
  }
  // Selecting an undefined type sends the default line's limits.
  EXPECT_EQ(Play({"M1105 S9"}), (Events{"line: SET_VELOCITY_LIMIT ACCEL=7000.000000",
                                        "line: SET_VELOCITY_LIMIT SQUARE_CORNER_VELOCITY=1.000000", "line: M106 S0"}));
  EXPECT_EQ(Play({"M1105", "M1105 Sx"}), Events{});
  EXPECT_EQ(mrdq->LineMap.GetCurrentLineType(), 9);
}

TEST_F(MrdqParserTest, TheJobHeadersLineTypesWithTheSpeedModesTable) {
  ASSERT_TRUE(store.SetSpeedModeState({2}));
  services::GCodeMetadata metadata;
  metadata.Meridan = services::MeridanMetadata{};
  metadata.Meridan->ActiveNozzles = 3;
  metadata.Meridan->LineSpeedMap = {{11, 1, 60, 3000, 8}, {29, 5, 80, 2500, 4}, {3, 1, 0, 1000, 1}};
  mrdq->ApplyJobMetadata(metadata);
  EXPECT_EQ(mrdq->ActiveNozzles, 3);
  EXPECT_EQ(mrdq->LineMap.GetLine(11), (MrdqLine{11, 1, 60, 7000, 8}));
  EXPECT_EQ(mrdq->LineMap.GetLine(29), (MrdqLine{29, 5, 80, 2500, 4})) << "type 29 keeps its own";
  EXPECT_EQ(mrdq->LineMap.GetLine(3), kDefaultLine) << "a base speed of 0 is left out";
}

TEST_F(MrdqParserTest, RetractionAndZLift) {
  ASSERT_TRUE(store.SaveZOffset(0.1));
  ASSERT_TRUE(mrdq->LineMap.SetLine({11, 1, 60, 3000, 5}));
  mrdq->LineMap.SetCurrentLineType(11);
  lib->PositionTracker.SetAxisPosition('Z', 1.2);
  struct Case {
    const char* line;
    Events events;
  };
  const Case cases[] = {
      // With E it is a retraction, whatever else the line has.
      {"G10 E0 Z5", {"line: G1 E-0.500000 F2400.000000", "line: G92 E0.000000"}},
      {"G10", {}},
      {"G10 Eabc", {}},
      // The lift: tracked Z + offsets + the material's hop, at 600 scaled for the type.
      {"G10 Z1", {"line: G0 Z1.600000 F1200.000000"}},
      {"G10 Z1 Fabc", {"line: G0 Z1.600000 F1200.000000"}},
      {"G10 Z1 F1800", {"line: G0 Z1.600000 F3600.000000"}},
      {"G11 E0", {"line: G1 E0.400000 F2400.000000", "line: G92 E0.000000"}},
      // Back down to the job's Z with the offsets; the tracker keeps the job's.
      {"G11 Z0.3", {"line: G0 Z0.400000 F1200.000000"}},
      {"G11 Zabc", {}},
  };
  lib->PositionTracker.SetRelative('E', true);
  for (const Case& c : cases) EXPECT_EQ(Play({c.line}), c.events) << c.line;
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('Z'), 0.3);

  // The hop is held until its lowering (a pause on the travel comes back to it), and both
  // go out absolute in a job that moves in relative coordinates.
  (void)Play({"G10 Z1"});
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0.3);
  lib->PositionTracker.SetRelative('Z', true);
  EXPECT_EQ(Play({"G11 Z0.6"}), (Events{"line: G90", "line: G0 Z0.700000 F1200.000000", "line: G91"}));
  EXPECT_DOUBLE_EQ(lib->PositionTracker.GetAxisPosition('Z'), 0.6);
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0);
  EXPECT_EQ(Play({"G10 Z1"}), (Events{"line: G90", "line: G0 Z1.000000 F1200.000000", "line: G91"}));
  lib->PositionTracker.SetRelative('Z', false);

  // The extra length of a tool change goes into the next unretraction only.
  mrdq->G11AdditionalLength = 2;
  EXPECT_EQ(Matching(Play({"G11 E0", "G11 E0"}), "line: G1 "),
            (Events{"line: G1 E2.400000 F2400.000000", "line: G1 E0.400000 F2400.000000"}));

  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(Play({"G10 Z1"}), Events{});
  EXPECT_EQ(last.error().Message(), "unable to get material");
}

TEST_F(TwoToolParserTest, ToolTemperaturesComeFromTheMaterials) {
  ChangeMaterial(0, [](MaterialProfile& p) { p.FlExtruderTemp = 215; });
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  struct Case {
    std::int64_t layer;
    const char* line;
    Events events;
  };
  const Case cases[] = {
      // T1 of the slicer is tool 0 on the inverted head; S is ignored.
      {0, "M104 T1 S250", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215"}},
      {1, "M104 T1 S250", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215"}},
      {2, "M104 T1 S250", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240"}},
      {2, "M104 T0", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=240"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveCurrentLayer(c.layer));
    EXPECT_EQ(Play({c.line}), c.events) << c.line << " on layer " << c.layer;
  }
  // Tool words that name no tool of the printer produce nothing.
  ASSERT_TRUE(store.SetToolhead0InvertedState(false));
  for (const char* line : {"M104 S200", "M104 T-1", "M104 T2", "M104 Tx", "M109 S200", "M109 T200", "M109 T-1", "M109 T2"}) {
    EXPECT_EQ(Play({line}), Events{}) << line;
  }
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  // M109 waits for the material's temperature of the swapped tool.
  const Events waited = Play({"M109 T0 S100"});
  EXPECT_EQ(waited.front(), "busy: true");
  EXPECT_EQ(waited[1], "state: Ожидание нагрева сопла 2");
  EXPECT_EQ(printer->Heater("extruder tool_1").Target, 240);
  EXPECT_GT(Count(waited, "sleep: 1000 ms"), 0u);
  EXPECT_EQ(waited.back(), "busy: false");

  material_profiles::cacher::MaterialCache().Clear();
  EXPECT_EQ(Play({"M104 T0"}), Events{});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 1");
}

TEST_F(MrdqParserTest, BedAndChamberFromTheMaterials) {
  EXPECT_EQ(Play({"M140 S999"}), Events{"bed: target 85"});
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  EXPECT_EQ(Play({"M140"}), Events{"bed: target 80"});

  // M190 heats chamber and bed at once and waits for both, the head parked at standby.
  recording::PrinterState s = State();
  s.heat_rate = 20;
  WithState(s);
  const Events events = Play({"M190 S10"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(events, "line: SET_HEATER_TEMPERATURE"), Events{"line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"});
  EXPECT_EQ(Matching(events, "bed:"), Events{"bed: target 80"});
  EXPECT_EQ(Matching(events, "line: G0 ").front(), "line: G0 X180.000000 Y340.000000 Z80.000000 F10000.000000");
  EXPECT_EQ(Matching(events, "state:").front(), "state: Ожидание нагрева камеры и стола");
  EXPECT_GT(Count(events, "sleep: 500 ms"), 1u);
  EXPECT_EQ(events.back(), "clear state");
  EXPECT_EQ(lib->GetTimePenalty().count() > 0, true) << "the wait counts as waiting time";

  // With the chamber switched off only the bed is waited for, and the head stays.
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  WithState(State());
  const Events bed_only = Play({"M190"});
  EXPECT_EQ(Count(bed_only, "line: G0 "), 0u);
  EXPECT_EQ(Matching(bed_only, "state:").front(), "state: Ожидание нагрева стола");
  EXPECT_NE(std::find(bed_only.begin(), bed_only.end(), "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=0"),
            bed_only.end());

  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(Play({"M140"}), Events{});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 0");
  Play({"M190"});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 0");
}

// On a printer that is not homed the chamber's wait homes first: the head parks at
// standby to heat, and only once it is homed. A pause that meets that homing in a job's
// main loop keeps the rest of it: after the resume the homing goes on where it was and
// the wait follows, as without the pause.
TEST_F(MrdqParserTest, M190HomesFirstAndAPauseMeetingTheHomingKeepsItsRest) {
  const auto unhomed = [this](bool pause) {
    recording::PrinterState s = State();
    s.heat_rate = 20;
    s.objects["toolhead"] = {{"homed_axes", ""}, {"position", {0, 0, 0, 0}}};
    WithState(s, [this, pause](const std::string& event) {
      if (event.starts_with("line: SET_KINEMATIC_POSITION Z=")) {
        printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {0, 0, 0, 0}}});
      }
      if (pause && event == "state: Поиск нуля по Y") printer->RequestPause(true);
    });
    return RunThroughPauses(parser->CommandToActions("M190"));
  };
  const Events plain = unhomed(false);
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_EQ(pauses_taken, 0);
  EXPECT_EQ(Count(plain, "line: BED_MESH_CLEAR"), 1u) << "one homing";
  const auto homed = std::find_if(plain.begin(), plain.end(), [](const std::string& e) {
    return e.starts_with("line: SET_KINEMATIC_POSITION Z=");
  });
  const std::string park = "line: G0 X180.000000 Y340.000000 Z80.000000 F10000.000000";
  const auto parked = std::find(plain.begin(), plain.end(), park);
  ASSERT_NE(parked, plain.end());
  EXPECT_LT(homed, parked);
  EXPECT_EQ(plain.back(), "clear state");

  const Events paused = unhomed(true);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(pauses_taken, 1);
  EXPECT_EQ(paused, plain);
}

TEST_F(MrdqParserTest, OtherWordsPassOrGoToThePlainDialect) {
  EXPECT_EQ(Play({"M106 S128"}), Events{"line: M106 S128"});
  EXPECT_EQ(Play({"SAVE_CONFIG"}), Events{});
  EXPECT_EQ(Play({"G91", "M83"}), (Events{"line: G91", "line: M83"}));
  EXPECT_TRUE(lib->PositionTracker.IsRelative('X'));
  EXPECT_TRUE(lib->PositionTracker.IsRelative('E'));
  EXPECT_TRUE(parser->HasCommand("T0"));
  EXPECT_TRUE(parser->HasCommand("T10"));
  EXPECT_TRUE(parser->HasCommand("M1109"));
  EXPECT_FALSE(parser->HasCommand("M106"));
  EXPECT_EQ(parser->GetMrdqActionLib(), mrdq.get());
  EXPECT_EQ(parser->GetActionLib(), lib.get());
}

TEST_F(MrdqParserTest, TheCommandHooksWrapEveryLine) {
  int starts = 0, ends = 0;
  lib->CommandsHooks.OnCommandProcessStart.RegisterHook([&](ActionsLib* const&) {
    ++starts;
    return common::Ok();
  });
  lib->CommandsHooks.OnCommandProcessEnd.RegisterHook([&](ActionsLib* const&) {
    ++ends;
    return common::Ok();
  });
  Play({"G1 X1", "M106 S1", "M1109 S1 V1 A1"});
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(ends, 3);
}

TEST_F(TwoToolParserTest, ThePlainToolChangeStaysForTn) {
  const Events events = Play({"T1"});
  EXPECT_EQ(Matching(events, "line: SET_PIN PIN=TH0_SW").front(), "line: SET_PIN PIN=TH0_SW VALUE=1");
  EXPECT_EQ(store.GetCurrentTool(), 1);
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

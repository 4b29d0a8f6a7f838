// The slicer dialect's print start, pause, resume, restore and tool change.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using recording::Count;
using recording::Events;
using recording::Matching;
using testing::TwoToolParserTest;

// Both materials: extraction 230, first layer 245, printing 240, idle 170; tool 1's
// first-layer temperature is 250 to tell them apart.
class RoutineTest : public TwoToolParserTest {
 protected:
  RoutineTest() {
    ChangeMaterial(1, [](MaterialProfile& p) { p.FlExtruderTemp = 250; });
    recording::PrinterState s = State();
    s.heat_rate = 100;
    WithState(s);
  }

  void WithNozzles(int code) {
    auto metadata = std::make_shared<services::GCodeMetadata>();
    metadata->Meridan = services::MeridanMetadata{};
    metadata->Meridan->ActiveNozzles = code;
    lib->Metadata = metadata;
    mrdq->ActiveNozzles = code;
  }
  Events ToolTargets(const Events& events) { return Matching(events, "line: SET_HEATER_TEMPERATURE HEATER=tool_"); }
  // The tool the switch selected last.
  std::string LastSwitch(const Events& events) {
    const Events switches = Matching(events, "line: SET_PIN PIN=TH0_SW VALUE=");
    return switches.empty() ? "" : switches.back().substr(switches.back().size() - 1);
  }
};

TEST_F(RoutineTest, ThePrintStartHomesWarmAndStartsWithTheJobsNozzles) {
  struct Case {
    int code;
    bool inverted;
    std::string start_tool;
    Events printing_targets;  // after the extraction temperatures of the homing
  };
  const Case cases[] = {
      {2, false, "1", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=245", "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=250"}},
      {2, true, "0", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=245", "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=250"}},
      {3, false, "0", {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=245", "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}},
      {4, false, "1", {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=250", "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"}},
      {0, false, "", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SetToolhead0InvertedState(c.inverted));
    ASSERT_TRUE(store.SaveCurrentTool(0));
    WithState(State());
    WithNozzles(c.code);
    const Events events = Play({"DRAVSERVER_ON_PRINT_START"});
    ASSERT_TRUE(last) << c.code << ": " << last.error().Message();
    EXPECT_EQ(Matching(events, "line: M22"), (Events{"line: M220 S100", "line: M221 S100"}));
    Events targets = ToolTargets(events);
    ASSERT_GE(targets.size(), 2u) << c.code;
    EXPECT_EQ(Events(targets.begin(), targets.begin() + 2),
              (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=230",
                      "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=230"}))
        << "homing with the nozzles at their extraction temperature";
    EXPECT_EQ(Events(targets.begin() + 2, targets.end()), c.printing_targets) << c.code;
    if (!c.start_tool.empty()) {
      EXPECT_EQ(store.GetCurrentTool(), std::stoi(c.start_tool)) << c.code;
      EXPECT_EQ(Count(events, "line: G1 E6.000000 F120.000000"), 1u) << "the start tool is purged";
    } else {
      EXPECT_EQ(Count(events, "line: G1 E6.000000 F120.000000"), 0u);
    }
    EXPECT_EQ(Events(events.end() - 3, events.end()), (Events{"line: G92 E0", "line: G90", "line: M82"}));
  }
}

TEST_F(RoutineTest, APrintStartWithoutItsMaterialsStops) {
  WithNozzles(2);
  material_profiles::cacher::MaterialCache().Clear();
  SetMaterial(0, testing::TestMaterial());
  const Events events = Play({"DRAVSERVER_ON_PRINT_START"});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 1");
  EXPECT_EQ(Count(events, "payload: {\"method\":\"homing/probe_xy\""), 0u) << "it stops before homing";
  // A job for the second nozzle on a one-nozzle printer is not printed with the first.
  printer_model = recording::SimplePrinter();
  MakeLib(true);
  MakeMrdq();
  WithNozzles(4);
  Play({"DRAVSERVER_ON_PRINT_START"});
  EXPECT_EQ(last.error().Message(), "the job prints with tool 1, which this printer does not have");
}

TEST_F(RoutineTest, APauseIdlesTheHeatingToolsAndTheResumeHeatsToTheMaterial) {
  recording::PrinterState s = State();
  s.heaters["extruder tool_0"] = {230, 230};
  s.heaters["extruder tool_1"] = {230, 230};
  WithState(s);
  ASSERT_TRUE(store.SaveCurrentLayer(5));
  const Events paused = Play({"ON_PAUSE"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(ToolTargets(paused), (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170",
                                         "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=170"}));
  const PauseState saved = SavedPauseState().Get();
  ASSERT_TRUE(saved.HeatersDump);
  EXPECT_EQ(saved.HeatersDump->Heaters.at("extruder tool_0").Target, 230) << "saved before the cool-down";

  const Events resumed = Play({"RESUME"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(SavedPauseState().Get().HeatersDump->Heaters.at("extruder tool_0").Target, 240);
  EXPECT_EQ(SavedPauseState().Get().HeatersDump->Heaters.at("heater_bed").Target, 80);
  EXPECT_EQ(Matching(ToolTargets(resumed), "line: SET_HEATER_TEMPERATURE HEATER=tool_0").front(),
            "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240")
      << "the material's temperature, not the one at the pause";
  EXPECT_EQ(Count(resumed, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=230"), 0u);
  // Chamber, chamber fans, pressure advance and part fan follow the materials again.
  EXPECT_EQ(Matching(resumed, "line: SET_FAN_SPEED FAN=intake"), Events{"line: SET_FAN_SPEED FAN=intake SPEED=0.200000"});
  EXPECT_EQ(Count(resumed, "line: SET_PRESSURE_ADVANCE"), 1u);
  EXPECT_EQ(resumed.back(), "line: M106 S102.000000");
}

TEST_F(RoutineTest, AToolThatWasOffAtThePauseStaysOff) {
  recording::PrinterState s = State();
  s.heaters["extruder tool_0"] = {230, 230};
  WithState(s);
  ASSERT_TRUE(store.SaveCurrentLayer(0));
  EXPECT_EQ(ToolTargets(Play({"ON_PAUSE"})), Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170"});
  Play({"RESUME"});
  ASSERT_TRUE(last) << last.error().Message();
  const auto dump = SavedPauseState().Get().HeatersDump->Heaters;
  EXPECT_EQ(dump.at("extruder tool_0").Target, 245) << "the first layer's";
  EXPECT_EQ(dump.at("extruder tool_1").Target, 0);
  EXPECT_EQ(dump.at("heater_bed").Target, 85);
}

TEST_F(RoutineTest, TheEndOfARestore) {
  ASSERT_TRUE(store.SaveCurrentLayer(2));
  const Events events = Play({"_MRDQ_RESTORE"});
  EXPECT_EQ(Matching(events, "line: SET_FAN_SPEED FAN=intake"), Events{"line: SET_FAN_SPEED FAN=intake SPEED=0.200000"});
  EXPECT_EQ(Count(events, "line: SET_PRESSURE_ADVANCE ADVANCE=0.040000 EXTRUDER=shared_extruder_stepper"), 1u);
  EXPECT_EQ(events.back(), "line: M106 S102.000000");
}

class SlicerToolChangeTest : public RoutineTest {
 protected:
  SlicerToolChangeTest() {
    recording::PrinterState s = State();
    s.heaters["extruder tool_0"] = {240, 240};
    s.heaters["extruder tool_1"] = {240, 240};
    WithState(s);
    EXPECT_TRUE(store.SaveCurrentLayer(3));
    hooks.push_back(mrdq->HookStorage.T1XBeforeToolchage.RegisterHook([this](const MrdqToolchangeCtx& c) {
      seen.push_back(common::Sprintf("before %d -> %d", c.PrevTool, c.NextTool));
      return common::Ok();
    }));
    hooks.push_back(mrdq->HookStorage.T1XAfterToolchage.RegisterHook([this](const MrdqToolchangeCtx& c) {
      seen.push_back(common::Sprintf("after %d -> %d", c.PrevTool, c.NextTool));
      return common::Ok();
    }));
  }
  void OnNewLibrary() override {
    RoutineTest::OnNewLibrary();
    hooks.clear();
  }
  std::vector<std::string> seen;
  std::vector<std::function<bool()>> hooks;
};

TEST_F(SlicerToolChangeTest, AWarmToolChangesWithTheMaterialsLiftAndIsPurgedOnce) {
  ASSERT_TRUE(store.SetFastSwitchState(true));
  lib->PositionTracker.SetAxisPosition('X', 100);
  lib->PositionTracker.SetAxisPosition('Y', 100);
  lib->PositionTracker.SetAxisPosition('Z', 2);
  lib->PositionTracker.SetAxisPosition('F', 3000);
  const Events first = Play({"T11"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"before 0 -> 1", "after 0 -> 1"}));
  EXPECT_EQ(store.GetCurrentTool(), 1);
  EXPECT_EQ(Count(first, "line: SET_PIN PIN=TH0_SW VALUE=1"), 1u);
  EXPECT_EQ(Count(first, "line: G0 Z0.300000 F1200.000000"), 1u) << "the material's lift";
  EXPECT_EQ(Count(first, "line: G0 X195.700000 Y10.000000"), 1u) << "to the cleaner while the switch settles";
  EXPECT_EQ(Count(first, "line: G1 E6.000000 F120.000000"), 1u);
  EXPECT_EQ(Count(first, "line: SET_PRESSURE_ADVANCE"), 1u);
  // From the cleaner back over the job's position with tool 1's offset: the job's next
  // move starts there, not at the cleaner's exit.
  const auto back = std::find(first.begin(), first.end(), "line: G1 X90.200000 Y100.000000 F10000.000000");
  ASSERT_NE(back, first.end());
  EXPECT_GT(back - std::find(first.begin(), first.end(), "line: G1 E6.000000 F120.000000"), 0);
  EXPECT_EQ(Events(back + 1, back + 3), (Events{"line: G1 Z2.000000 F10000.000000", "line: G1 F3000.000000"}));

  // With fast switching the first unretraction after the change feeds the material's
  // return length too.
  EXPECT_EQ(Matching(Play({"G11 E0", "G11 E0"}), "line: G1 E"),
            (Events{"line: G1 E2.400000 F2400.000000", "line: G1 E0.400000 F2400.000000"}));

  // Back and forth again: both tools were purged, and a purged tool goes the plain way.
  Play({"T10"});
  const Events again = Play({"T11"});
  EXPECT_EQ(Count(again, "line: G1 E6.000000 F120.000000"), 0u);
  EXPECT_EQ(Count(again, "line: G0 X195.700000 Y10.000000"), 0u);
}

TEST_F(SlicerToolChangeTest, WithoutFastSwitchingEveryChangePurges) {
  ASSERT_TRUE(store.SetFastSwitchState(false));
  for (const char* line : {"T11", "T10", "T11"}) {
    EXPECT_EQ(Count(Play({line}), "line: G1 E6.000000 F120.000000"), 1u) << line;
  }
  EXPECT_EQ(mrdq->G11AdditionalLength.load(), 0);
}

TEST_F(SlicerToolChangeTest, AColdToolIsHeatedAtItsCleanerBeforeTheChange) {
  ASSERT_TRUE(store.SetFastSwitchState(true));
  printer->SetHeater("extruder tool_1", {180, 240});
  const Events events = Play({"T11"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(events, "state: Нагрев").front(), "state: Нагрев сопла 2");
  EXPECT_EQ(Count(events, "line: SET_PIN PIN=TH0_SW VALUE=1"), 1u) << "one change, at the cleaner";
  EXPECT_EQ(Count(events, "line: G0 Z0.300000 F1200.000000"), 0u) << "no plain change after it";
  EXPECT_EQ(Count(events, "line: G1 E6.000000 F120.000000"), 1u) << "one purge";
  EXPECT_EQ(seen, (std::vector<std::string>{"before 0 -> 1", "after 0 -> 1"}));
  EXPECT_EQ(store.GetCurrentTool(), 1);
}

TEST_F(SlicerToolChangeTest, WithNOnlyTheChange) {
  printer->SetHeater("extruder tool_1", {180, 240});
  const Events events = Play({"T11 N"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Count(events, "state: Нагрев"), 0u);
  EXPECT_EQ(Count(events, "line: G1 E6.000000"), 0u);
  EXPECT_EQ(Count(events, "line: SET_PIN PIN=TH0_SW VALUE=1"), 1u);
  EXPECT_EQ(seen, std::vector<std::string>{"after 0 -> 1"});
}

TEST_F(SlicerToolChangeTest, TheSlicersToolNumbersOnAnInvertedHead) {
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  Play({"T10"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(store.GetCurrentTool(), 1);
  EXPECT_TRUE(lib->AppliedToolInversion);
  EXPECT_TRUE(commands::T1X(CommandToGcode("T1Q"), mrdq.get()).empty()) << "no tool number";
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

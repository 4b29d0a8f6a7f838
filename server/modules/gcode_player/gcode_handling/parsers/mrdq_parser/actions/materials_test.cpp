// What the slicer dialect takes from the material profiles: the tools a job uses, the
// bed, chamber and tool temperatures, the chamber fans, the heat-up of a cold tool and
// the wait for the hot end's cold zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using recording::Events;
using testing::MrdqTest;
using testing::TwoToolTest;

// ProfileToolIDs maps the job's nozzle code to tools. Codes 1 and 2 give both tools and the
// inverted flag changes nothing. Any other code gives one tool: code 4 picks tool 1, the rest pick
// tool 0, and an inverted head swaps the answer. So code 4 on an inverted head is back at tool 0,
// and an unknown code such as 0 behaves like 3.
TEST_F(TwoToolTest, TheToolsAJobUses) {
  struct Case {
    int nozzles;
    bool inverted;
    std::vector<int> tools;
  };
  for (const Case& c : {Case{1, false, {0, 1}}, Case{2, true, {0, 1}}, Case{3, false, {0}}, Case{3, true, {1}},
                        Case{4, false, {1}}, Case{4, true, {0}}, Case{0, false, {0}}, Case{0, true, {1}}}) {
    ASSERT_TRUE(store.SetToolhead0InvertedState(c.inverted));
    mrdq->ActiveNozzles = c.nozzles;
    EXPECT_EQ(mrdq->ProfileToolIDs(), c.tools) << "code " << c.nozzles << (c.inverted ? " inverted" : "");
  }
  // AllToolIDs looks at the printer only. The loop has left code 0 and an inverted head behind,
  // and both tools are still listed.
  EXPECT_EQ(mrdq->AllToolIDs(), (std::vector<int>{0, 1}));
}

// With code 4 and a head that is not inverted the choice would be tool 1, which this printer does
// not have, so it falls back to 0. Inverted, the choice is 0 from the start.
TEST_F(MrdqTest, AOneToolPrinterUsesToolZeroWhateverTheCode) {
  for (bool inverted : {false, true}) {
    ASSERT_TRUE(store.SetToolhead0InvertedState(inverted));
    mrdq->ActiveNozzles = 4;
    EXPECT_EQ(mrdq->ProfileToolIDs(), std::vector<int>{0});
  }
}

// Temperatures are the lowest over the tools in use, while fan shares and the minimum layer time
// are the highest.
TEST_F(TwoToolTest, TemperaturesAndFanSharesOverTheToolsInUse) {
  // Tool 0 keeps the fixture's values: bed 85 then 80, chamber 40, cold zone 52, recirculation 30,
  // intake 20, layer time 10. Tool 1's values lie above some of these and below others, so each
  // result shows which tool it came from.
  ChangeMaterial(1, [](MaterialProfile& p) {
    p.TableTemp = 70;
    p.FlTableTemp = 90;
    p.ChamberTemp = 60;
    p.RadiatorMaxTemp = 48;
    p.FanCirculationPrc = 70;
    p.FanInflowPrc = 10;
    p.MinLayerTime = 15;
  });
  mrdq->ActiveNozzles = 2;
  EXPECT_EQ(mrdq->GetMrdqTableTemp(), 85) << "first layer: the lowest first-layer bed temperature";
  // Layer 0 is the only first layer. From layer 1 on the ordinary bed temperatures count, and
  // min(80, 70) is 70.
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  EXPECT_EQ(mrdq->GetMrdqTableTemp(), 70);
  EXPECT_EQ(mrdq->GetMrdqChamberTemp(), 40);
  EXPECT_EQ(mrdq->GetMrdqColdZoneTemp(), 48);
  EXPECT_EQ(mrdq->GetMrdqChamberRecirc(), 70);
  // Tool 0 wins here, max(20, 10) = 20, though tool 1 wins the recirculation with max(30, 70) =
  // 70.
  EXPECT_EQ(mrdq->GetMrdqChamberIntake(), 20);
  EXPECT_EQ(mrdq->GetMrdqMinLayerTime(), 15);

  // One nozzle: only its material counts; the values over all tools still see both.
  mrdq->ActiveNozzles = 3;
  EXPECT_EQ(mrdq->GetMrdqChamberTemp(), 40);
  EXPECT_EQ(mrdq->GetMrdqChamberRecirc(), 30);
  // The job prints with tool 0 alone, whose bed temperature is 80, but the value over all tools
  // still takes tool 1's 70.
  EXPECT_EQ(mrdq->GetMrdqTableTempForAllTools(), 70);
  mrdq->ActiveNozzles = 4;
  EXPECT_EQ(mrdq->GetMrdqChamberTemp(), 60);
  // Tool 1 alone wants 60 in the chamber; over both tools the lower 40 of tool 0 holds.
  EXPECT_EQ(mrdq->GetMrdqChamberTempForAllTools(), 40);
}

// A minimum needs the first tool of the list: without its profile the call fails, while a later
// tool without one is skipped. A maximum skips any tool without a profile.
TEST_F(TwoToolTest, AMissingMaterialFailsOnlyForTheFirstToolOfTheList) {
  mrdq->ActiveNozzles = 2;
  // The library reads the shared cache through a live view, so clearing it and filling in one tool
  // is enough to make the other tool's profile missing.
  material_profiles::cacher::MaterialCache().Clear();
  SetMaterial(0, testing::TestMaterial());
  EXPECT_EQ(mrdq->GetMrdqTableTemp(), 85) << "tool 1 is left out";
  EXPECT_EQ(mrdq->GetMrdqChamberRecirc(), 30);

  material_profiles::cacher::MaterialCache().Clear();
  // Now the missing profile is tool 0's, which comes first in the list for code 2.
  SetMaterial(1, testing::TestMaterial());
  for (const auto& value : {mrdq->GetMrdqTableTemp(), mrdq->GetMrdqChamberTemp(), mrdq->GetMrdqColdZoneTemp()}) {
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().Message(), "no cached profile for tool 0");
  }
  EXPECT_EQ(mrdq->GetMrdqMinLayerTime(), 10) << "maxima only leave the tool out";
  // A view passed in by the caller follows the same rule as the live one.
  EXPECT_EQ(mrdq->GetMrdqColdZoneTemp(MaterialProfilesClient{}.Snapshot(2)).error().Message(),
            "no cached profile for tool 0");
  // With no profile at all the maximum keeps its starting value of 0; this getter returns a plain
  // int and has no way to report an error.
  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(mrdq->GetMrdqMinLayerTime(), 0);
}

// Run plays an action and returns what the printer was sent, and the action's status is left in
// last. Both are checked, because an action can send nothing and still succeed.
TEST_F(MrdqTest, BedAndChamberTargets) {
  EXPECT_EQ(Run(mrdq->UpdateTableTemperature()), Events{"bed: target 85"});
  ASSERT_TRUE(store.SaveCurrentLayer(2));
  EXPECT_EQ(Run(mrdq->UpdateTableTemperature()), Events{"bed: target 80"});

  // The chamber heats with its recirculation running, at the user's share or 40 %.
  EXPECT_EQ(Run(mrdq->UpdateChamerTemperature()),
            (Events{"line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000",
                    "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"}));
  // Switching the chamber off sends a target of 0 and leaves the recirculation fan alone.
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  EXPECT_EQ(Run(mrdq->UpdateChamerTemperature()), Events{"line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=0"});

  // Without a material nothing is heated and the action still succeeds.
  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  mrdq->SetMaterialProfiles(NoMaterials());
  EXPECT_EQ(Run(mrdq->UpdateChamerTemperature()), Events{});
  EXPECT_TRUE(last);
  // The bed differs from the chamber: nothing is sent here either, but the missing profile comes
  // back as the action's error.
  EXPECT_EQ(Run(mrdq->UpdateTableTemperature()), Events{});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 0");
}

// Tool 1's recirculation of 70 beats tool 0's 30, so the materials' share is 0.7. It applies when
// the chamber is not in use; when it is, the user's share with a floor of 0.4 applies, and only if
// the fan is running slower than that.
TEST_F(TwoToolTest, ChamberFans) {
  ChangeMaterial(1, [](MaterialProfile& p) { p.FanCirculationPrc = 70; });
  mrdq->ActiveNozzles = 1;
  struct Case {
    const char* name;
    std::optional<bool> in_use;
    std::optional<double> share;  // chamber_recirculation_override
    double running;               // the recirculation fan's speed now
    // Passed on as the second argument of UpdateChamberFan; the intake fan is set only in the case
    // where this is true.
    bool intake;
    Events events;
  };
  const Case cases[] = {
      {"not in use: the materials' share", false, std::nullopt, 0, true,
       {"line: SET_FAN_SPEED FAN=intake SPEED=0.200000", "line: SET_FAN_SPEED FAN=recirculation SPEED=0.700000"}},
      {"in use: the user's share when the fan runs slower", true, 0.6, 0.3, false,
       {"line: SET_FAN_SPEED FAN=recirculation SPEED=0.600000"}},
      {"in use: never below 40 %", true, 0.2, 0.3, false, {"line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000"}},
      {"in use: a faster fan is left alone", true, 0.2, 0.5, false, {}},
      {"unknown use counts as not in use", std::nullopt, std::nullopt, 0, false,
       {"line: SET_FAN_SPEED FAN=recirculation SPEED=0.700000"}},
  };
  for (const Case& c : cases) {
    // The string "?" stands where a bool or a number belongs, so the stored value cannot be read
    // and counts as unknown.
    store.LoadFromDump({{"chamber_is_used", c.in_use ? common::Json(*c.in_use) : common::Json("?")},
                        {"chamber_recirculation_override", c.share ? common::Json(*c.share) : common::Json("?")}});
    recording::PrinterState s = State();
    // The present speed decides whether a command is sent: with a share of 0.2 the floor makes it
    // 0.4, so a fan at 0.3 is raised and one at 0.5 gets no command.
    s.objects["fan_generic recirculation"] = {{"speed", c.running}};
    WithState(s);
    mrdq->ActiveNozzles = 1;
    EXPECT_EQ(Run(mrdq->UpdateChamberFan(true, c.intake)), c.events) << c.name;
    EXPECT_TRUE(last) << c.name;
  }
}

TEST_F(TwoToolTest, ToolTargetsFromTheMaterialForTheLayer) {
  // Each pair is the measured temperature and the target. Tool 0 is heating towards 230, tool 1
  // has target 0 and is therefore off.
  services::HeatersData heaters{{{"extruder tool_0", {200, 230}}, {"extruder tool_1", {25, 0}}}};
  EXPECT_EQ(Run({mrdq->UpdateToolTemperature(0, heaters), mrdq->UpdateToolTemperature(1, heaters)}),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=245",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}))
      << "a heating tool takes its first-layer temperature, one that is off stays off";
  ASSERT_TRUE(store.SaveCurrentLayer(1));
  EXPECT_EQ(Run(mrdq->UpdateToolTemperature(0, heaters)), Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240"});
  // Ids past the end and below zero must both be caught before they are used to look up a tool.
  EXPECT_EQ(Run({mrdq->UpdateToolTemperature(2, heaters), mrdq->UpdateToolTemperatureToIdle(-1)}), Events{});
  EXPECT_TRUE(last) << "a tool the printer does not have is only logged";
  // Idling takes no heater state, so tool 1 gets its 170 even though the data above shows it
  // switched off.
  EXPECT_EQ(Run(mrdq->UpdateToolTemperatureToIdle(1)), Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=170"});

  material_profiles::cacher::MaterialCache().Clear();
  EXPECT_EQ(Run(mrdq->UpdateToolTemperature(0, heaters)), Events{});
  EXPECT_EQ(last.error().Message(), "no cached profile for tool 0");
  // The profile is looked up before the target is tested for 0, so a missing profile is an error
  // here and not a plain "off".
  EXPECT_FALSE(mrdq->GetToolMRDQOverride(1, {25, 0})) << "the material is read even for a tool that is off";
}

TEST_F(TwoToolTest, AColdToolIsHeatedAtItsCleanerBeforeItPrints) {
  ASSERT_TRUE(store.SaveCurrentLayer(3));  // printing at 240
  // The tool counts as hot enough from 5 °C below its 240: 234 still heats and 235 does not.
  for (const auto& [temperature, heats] : {std::pair{180.0, true}, {234.0, true}, {235.0, false}, {238.0, false}}) {
    recording::PrinterState s = State();
    s.heaters["extruder tool_1"] = {temperature, 240};
    WithState(s);
    auto [action, heated] = mrdq->ReachWithStandby(1);
    ASSERT_EQ(Run({action}).empty(), !heats) << temperature;
    // The flag is read after the action has run and must agree with whether anything was sent.
    EXPECT_EQ(*heated, heats) << temperature;
  }
  // Lift, park at tool 1's cleaner, heat, change to it, purge it there, come back (with
  // tool 1's offset of -9.8 mm in X).
  recording::PrinterState s = State();
  s.heaters["extruder tool_1"] = {180, 240};
  // A rate above 0 lets the simulated nozzle warm up while the wait sleeps, so that the wait can
  // end.
  s.heat_rate = 100;
  WithState(s);
  // The job is on tool 0, so reaching tool 1 has to include a tool change.
  ASSERT_TRUE(store.SaveCurrentTool(0));
  // The position to come back to. X 50 with the offset of -9.8 gives the 40.2 expected in the last
  // move.
  lib->PositionTracker.SetAxisPosition('X', 50);
  lib->PositionTracker.SetAxisPosition('Y', 60);
  lib->PositionTracker.SetAxisPosition('Z', 2);
  const Events events = Run({mrdq->ReachWithStandby(1).first});
  ASSERT_TRUE(last) << last.error().Message();
  // Gives the index of the first matching event, or events.size() when there is none.
  auto at = [&](const std::string& event) { return std::find(events.begin(), events.end(), event) - events.begin(); };
  // The text shown to the user counts nozzles from 1, so tool 1 is nozzle 2.
  EXPECT_EQ(events.front(), "state: Нагрев сопла 2");
  const auto lift = at("line: G0 Z1.000000 F600.000000"), park = at("line: G1 X205.500000 Y15.000000 F10000.000000"),
             wait = at("sleep: 1000 ms"), change = at("line: SET_PIN PIN=TH0_SW VALUE=1"),
             purge = at("line: G1 E6.000000 F120.000000"), back = at("line: G1 X40.200000 Y60.000000 F10000.000000");
  EXPECT_LT(lift, park);
  EXPECT_LT(park, wait);
  EXPECT_LT(wait, change);
  EXPECT_LT(change, purge);
  EXPECT_LT(purge, back);
  // The indexes rise strictly up to this one, so if the last is within the list, all the events
  // before it were found too.
  EXPECT_LT(back, static_cast<long>(events.size()));
  EXPECT_EQ(store.GetCurrentTool(), 1);
  EXPECT_TRUE(mrdq->IsPurged(1));
}

// A job's heat wait takes the nozzle's temperature from its material: a first-layer or
// later temperature the nozzle cannot work at (0 °C, anything below 60 °C, or above the
// sensor's range) stops the print before the wait, with words naming the nozzle, the
// profile and the temperature. Such a wait used to pass at once (the nozzle is above 0
// or 10 °C) and the job's next moves extruded through a cold nozzle.
TEST_F(MrdqTest, AHeatWaitRefusesAProfileTemperatureTheNozzleCannotWorkAt) {
  // Each case is a pair of profile temperatures with a sensor, and the exact words of the refusal.
  struct Case {
    int first_layer, print;
    const char* sensor;
    std::string why;  // empty: heated and waited for
  };
  // The limits themselves are allowed: 60 passes and 59 is refused, and with a PT500 250 passes
  // and 260 is refused. Both temperatures are checked up front, so a first layer of 245 does not
  // save a profile that prints at 59. A first layer of 0 has wording of its own, without the
  // range.
  const Case cases[] = {
      {0, 240, "PT1000",
       "Сопло 1: в профиле «PETG» температура первого слоя 0 °C. Задайте её в профиле и запустите печать снова."},
      {10, 240, "PT1000",
       "Сопло 1: в профиле «PETG» температура первого слоя 10 °C, а сопло работает от 60 до 500 °C. Исправьте её в "
       "профиле и запустите печать снова."},
      {245, 59, "PT1000",
       "Сопло 1: в профиле «PETG» температура печати 59 °C, а сопло работает от 60 до 500 °C. Исправьте её в профиле "
       "и запустите печать снова."},
      {245, 260, "PT500",
       "Сопло 1: в профиле «PETG» температура печати 260 °C, а сопло работает от 60 до 250 °C. Исправьте её в профиле "
       "и запустите печать снова."},
      {60, 60, "PT1000", ""},
      {245, 250, "PT500", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_layer);
    SCOPED_TRACE(c.print);
    recording::PrinterState s = State();
    s.sensor_types["extruder tool_0"] = c.sensor;
    WithState(s);
    ChangeMaterial(0, [&](MaterialProfile& p) {
      p.FlExtruderTemp = c.first_layer;
      p.ExtruderTemp = c.print;
    });
    const Events events = Run(mrdq->ReachToolTemperature(0));
    if (c.why.empty()) {
      EXPECT_TRUE(last) << last.error().Message();
      // The wait is for the first layer, so the target must be that temperature and not the
      // printing one.
      EXPECT_NE(std::find(events.begin(), events.end(),
                          "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=" + std::to_string(c.first_layer)),
                events.end());
      continue;
    }
    ASSERT_FALSE(last);
    // The kind of the error is checked apart from its words, so a caller can recognise this
    // refusal without comparing text.
    EXPECT_TRUE(last.error().Is(kUnworkableNozzle));
    EXPECT_EQ(last.error().Message(), c.why);
    EXPECT_EQ(events, Events{}) << "nothing is heated or waited for";
  }
  // An estimate waits for nothing and refuses nothing.
  ChangeMaterial(0, [](MaterialProfile& p) { p.FlExtruderTemp = 0; });
  // The same profile with 0 °C would be refused in a real print.
  lib->TimeCalculator = true;
  (void)Run(mrdq->ReachToolTemperature(0));
  EXPECT_TRUE(last) << last.error().Message();
}

TEST_F(MrdqTest, TheColdZoneWait) {
  // The materials allow 52 °C; printing goes on below 49.9.
  for (const auto& [sensor, waits] : {std::pair{50.0, true}, {49.8, false}}) {
    recording::PrinterState s = State();
    s.heaters["temperature_sensor rtd3"] = {sensor, 0};
    // The nozzle must be heating for the wait to have something to idle; the 170 checked below
    // replaces this target of 240.
    s.heaters["extruder tool_0"] = {240, 240};
    s.heat_rate = 0;  // the sensor stays where it is while the wait sleeps
    WithState(s);
    GCodeAction wait = mrdq->AwaitColdZoneTemp(geometry::Point3D{10, 20, 3});
    printer->ClearEvents();
    // The action is called directly and not through Run, so that the continuation it returns can
    // be inspected before it is played. A failed status is the expected outcome here: it carries
    // the actions still to be played.
    const common::Status pass = wait();
    ASSERT_FALSE(pass);
    const NeedsMoreToBePlayed* more = AsContinuation(pass.error());
    ASSERT_NE(more, nullptr);
    const Events events = printer->Events();
    EXPECT_EQ(events.front(), "sleep: 500 ms");
    EXPECT_EQ(events[1], "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170") << "the heating tool idles";
    // At 50.0 the pass ends with the waiting text and hands back one action; at 49.8 it hands back
    // the steps that resume printing.
    if (waits) {
      EXPECT_EQ(events.back(), "state: Ожидание охлаждения холодной зоны") << sensor;
      EXPECT_EQ(more->Actions.size(), 1u) << sensor;
    } else {
      ASSERT_EQ(more->Actions.size(), 5u) << "explain, reheat, purge, clear, go back";
      // The way back goes where the job's moves go, with the offsets, in an absolute move
      // whatever mode the job is in, and ends the lift.
      ASSERT_TRUE(store.SaveZOffset(0.2));
      // With X in relative mode the way back must switch to G90 for its move and restore G91
      // afterwards. Z is 3 plus the offset of 0.2, so 3.2.
      lib->PositionTracker.SetRelative('X', true);
      lib->HeldLift = 1;
      EXPECT_EQ(Run(more->Actions.back()),
                (Events{"line: G90", "line: G1 X10.000000 Y20.000000 Z3.200000 F10000.000000", "line: G91",
                        "line: M82"}));
      EXPECT_EQ(lib->HeldLift, 0);
      // Undoes the changes made for this check, so that what follows does not run in relative mode
      // or with an offset.
      lib->PositionTracker.SetRelative('X', false);
      ASSERT_TRUE(store.SaveZOffset(0));
    }
  }
  // Without the sensor there is nothing to wait for; in an estimate neither.
  recording::PrinterState s = State();
  s.heaters.erase("temperature_sensor rtd3");
  WithState(s);
  // The opening pause is still made without a sensor, but the nozzle is not idled and no
  // continuation is left.
  EXPECT_EQ(Run(mrdq->AwaitColdZoneTemp(std::nullopt)), Events{"sleep: 500 ms"});
  EXPECT_TRUE(last);
  lib->TimeCalculator = true;
  // An estimate leaves out even the opening pause.
  EXPECT_EQ(Run(mrdq->AwaitColdZoneTemp(std::nullopt)), Events{});
}

// The limit is the material's 52 °C, and only a reading above it is overheated: 53 is, exactly 52
// is not.
TEST_F(MrdqTest, RadiatorOverheating) {
  recording::PrinterState s = State();
  s.heaters["temperature_sensor rtd3"] = {53, 0};
  WithState(s);
  services::HwInteractionApiClient& state = *lib->HWInteractionAPI;
  EXPECT_TRUE(mrdq->IsRadiatorOverheated(state));
  printer->SetHeater("temperature_sensor rtd3", {52, 0});
  EXPECT_FALSE(mrdq->IsRadiatorOverheated(state));
  printer->FailHeaters(common::Error("no state"));
  EXPECT_TRUE(mrdq->IsRadiatorOverheated(state)) << "what cannot be told counts as overheated";
  printer->FailHeaters(std::nullopt);
  // The sensor can be read again and shows 52, which passed before, so it is the missing limit
  // alone that makes this true.
  EXPECT_TRUE(mrdq->IsRadiatorOverheated(state, NoMaterials()));
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;
using recording::Events;

constexpr char kTool[] = "extruder tool_0";
constexpr char kBed[] = "heater_bed";
constexpr char kChamber[] = "heater_generic chamber";

class HeatingTest : public recording::LibTest {
 protected:
  void WithState(recording::PrinterState state) {
    printer = std::make_unique<recording::RecordingPrinter>(std::move(state));
    lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
  }
  recording::PrinterState State() { return recording::DefaultState(printer_model); }
};

TEST_F(HeatingTest, TargetsAreLimitedToTheSensorTypesRange) {
  recording::PrinterState s = State();
  s.sensor_types = {{kTool, "PT500"}, {"extruder other", "NONE"}};
  WithState(s);
  struct Case {
    std::string heater;
    int target;
    Events events;
  };
  const Case cases[] = {
      {kTool, 300, {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=250"}},
      {kTool, -5, {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"}},
      {"extruder other", 200, {"line: SET_HEATER_TEMPERATURE HEATER=other TARGET=0"}},
      // Not a heater the watchdog knows: not limited; the chamber is capped at its maximum.
      {kChamber, 100, {"line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=70"}},
      {"extruder unknown", 900, {"line: SET_HEATER_TEMPERATURE HEATER=unknown TARGET=900"}},
      {kBed, 60, {"bed: target 60"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(lib->SetTemperature(c.heater, c.target)), c.events) << c.heater;

  lib->TemperatureOverride = [](const std::string& heater, int target) { return heater == kTool ? target - 10 : target; };
  EXPECT_EQ(Run(lib->SetTemperature(kTool, 210)), Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200"});

  printer->FailSensorTypes(common::Error("watchdog unreachable"));
  EXPECT_TRUE(Run(lib->SetTemperature(kTool, 210)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "watchdog unreachable");
  // A switch-off does not depend on the watchdog.
  EXPECT_EQ(Run(lib->SetTemperature(kTool, 0)), Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"});
  EXPECT_TRUE(last);
}

TEST_F(HeatingTest, AHeatUpWaitPollsOnceASecondUntilAboveTargetLessTolerance) {
  recording::PrinterState s = State();
  s.heat_rate = 85;  // 25, 110, 195 (not enough), 200
  WithState(s);
  EXPECT_EQ(Run(lib->CreateGenericHeatupAction(kTool, 200, 5, false)),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200", "sleep: 1000 ms", "sleep: 1000 ms",
                    "sleep: 1000 ms", "clear state", "clear state"}));
  ASSERT_TRUE(last);
  // The wait was a time penalty, and the span is closed.
  EXPECT_EQ(lib->GetTimePenalty(), 3s);
  clock.Advance(5s);
  EXPECT_EQ(lib->GetTimePenalty(), 3s);
}

TEST_F(HeatingTest, TwoSidedWaitsAlsoWaitForCooling) {
  recording::PrinterState s = State();
  s.heaters[kTool] = {230, 200};
  s.heat_rate = 20;  // 230, 210, 200
  WithState(s);
  EXPECT_EQ(Run(lib->CreateGenericHeatupCheckAction(kTool, 200, 5, true)),
            (Events{"sleep: 1000 ms", "sleep: 1000 ms", "clear state", "clear state"}));
  // The check variant counts no waiting time.
  EXPECT_EQ(lib->GetTimePenalty(), 0s);
  // One-sided, a hotter heater is done at once.
  printer->SetHeater(kTool, {230, 200});
  EXPECT_EQ(Run(lib->CreateGenericHeatupAction(kTool, 200, 5, false)), Events{"clear state"});
}

TEST_F(HeatingTest, AWaitFailsOnAMissingHeaterOrUnreadableStateAndClosesItsSpan) {
  EXPECT_TRUE(Run(lib->CreateGenericHeatupAction("extruder nothing", 200, 5, false)).empty());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "heater 'extruder nothing' doesn't exist");
  printer->FailHeaters(common::Error("state module down"));
  (void)Run(lib->CreateGenericHeatupAction(kTool, 200, 5, false));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "state module down");
  (void)Run(lib->CreateTablePreheatAction(60));
  EXPECT_FALSE(last);
  clock.Advance(10s);
  EXPECT_EQ(lib->GetTimePenalty(), 0s);
}

TEST_F(HeatingTest, TheBedHeatsThroughItsManagerUntilItReportsTheTargetReached) {
  recording::PrinterState s = State();
  s.heat_rate = 20;  // 25, 45, 60
  WithState(s);
  EXPECT_EQ(Run(lib->CreateGenericHeatupAction(kBed, 60, 5, true)),
            (Events{"bed: target 60", "sleep: 1000 ms", "sleep: 1000 ms", "clear state"}));
  EXPECT_EQ(lib->GetTimePenalty(), 2s);
  // Reached already: done at once, without clearing the job's state.
  EXPECT_TRUE(Run(lib->CreateTablePreheatAction(60)).empty());
  ASSERT_TRUE(last);
}

TEST_F(HeatingTest, ALongWaitKeepsWhatItQueuesShort) {
  recording::PrinterState s = State();
  s.heat_rate = 0;  // never warm
  for (const char* heater : {kTool, kBed}) {
    int sleeps = 0;
    printer = std::make_unique<recording::RecordingPrinter>(s, [&](const std::string& event) {
      if (event == "sleep: 1000 ms" && ++sleeps == 600) printer->RequestCancel(true);
    });
    lib = NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
    ActionSetQueue q = ToDeQueue({lib->CreateGenericHeatupAction(heater, 60, 5, false)});
    ASSERT_TRUE(q.Play(lib.get())) << heater;
    EXPECT_EQ(sleeps, 600) << heater;
    // Ten minutes of polling left the next pass and the one ClearState, nothing more.
    EXPECT_LE(q.size(), 2u) << heater;
  }
}

TEST_F(HeatingTest, ATimeCalculationOnlySetsTargetsAndRunsNoCalibration) {
  lib->TimeCalculator = true;
  EXPECT_EQ(Run({lib->CreateGenericHeatupAction(kTool, 200, 5, false), lib->CreateTablePreheatAction(80),
                 lib->StartPidCalibrateForAllActiveTools(), lib->AwaitAllPidCalibrations()}),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=200", "bed: target 80"}));
}

TEST_F(HeatingTest, FansAreSetAtOnce) {
  struct Case {
    std::string fan;
    double speed;
    bool ok;
    Events events;
  };
  const Case cases[] = {
      {"fan", 0.5, true, {"line: M106 S128"}},
      {"fan", 1, true, {"line: M106 S255"}},
      {"fan_generic intake", 1, true, {"line: SET_FAN_SPEED FAN=\"intake\" SPEED=1.000000"}},
      {"heater_fan extruder_fan", 0.3, true,
       {R"(payload: {"method":"heater_fan/extruder_fan/override","params":{"speed":0.3}})"}},
      {"nonsense", 1, false, {}},
      // Without a chamber target the recirculation just stops.
      {"fan_generic recirculation", 0, true, {"line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=0.000000"}},
  };
  for (const Case& c : cases) {
    printer->ClearEvents();
    EXPECT_EQ(lib->SetFan(c.fan, c.speed), c.ok) << c.fan;
    EXPECT_EQ(printer->Events(), c.events) << c.fan;
  }
  // A heated chamber is switched off before its recirculation stops.
  printer->SetHeater(kChamber, {40, 45});
  printer->ClearEvents();
  EXPECT_TRUE(lib->SetFan("fan_generic recirculation", 0));
  EXPECT_EQ(printer->Events(), (Events{"bed: target 0", "line: TURN_OFF_HEATERS",
                                       "line: SET_FAN_SPEED FAN=\"recirculation\" SPEED=0.000000"}));
  printer->FailHeaters(common::Error("down"));
  EXPECT_FALSE(lib->SetFan("fan_generic recirculation", 0));
}

TEST_F(HeatingTest, TheRadiatorFanGoesBackToItsHeaterAfterTheMoves) {
  printer->ClearEvents();
  EXPECT_TRUE(lib->RestoreRadiatorFan());
  EXPECT_EQ(printer->Events(), (Events{"line: DRAV_WAIT_MOVES", "sleep: 100 ms",
                                       R"(payload: {"method":"heater_fan/extruder_fan/restore"})"}));
  printer->SetFailure([](std::string_view) { return common::Error("refused"); });
  EXPECT_FALSE(lib->RestoreRadiatorFan());
}

TEST_F(HeatingTest, ChamberFansFollowTheSettingWithAFloor) {
  const std::pair<std::optional<double>, const char*> cases[] = {
      {std::nullopt, "line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000"},
      {0.2, "line: SET_FAN_SPEED FAN=recirculation SPEED=0.400000"},
      {0.75, "line: SET_FAN_SPEED FAN=recirculation SPEED=0.750000"},
  };
  for (const auto& [setting, line] : cases) {
    if (setting) {
      ASSERT_TRUE(store.SetChamberRecirculation(*setting));
    }
    EXPECT_EQ(Run(lib->UpdateChamberFansFromStorage()), (Events{line, "line: SET_FAN_SPEED FAN=intake SPEED=0"}));
  }
}

TEST_F(HeatingTest, HeatersOffAndTemperatureWaits) {
  EXPECT_EQ(Run(lib->TurnOffHeaters()), (Events{"bed: target 0", "line: TURN_OFF_HEATERS"}));
  EXPECT_EQ(Run(lib->TemperatureWait("temperature_sensor rtd3", 40)),
            Events{"line: TEMPERATURE_WAIT SENSOR=rtd3 MINIMUM=40"});
  printer->SetFailure([](std::string_view) { return common::Error("refused"); });
  (void)Run(lib->TemperatureWait(kTool, 40));
  EXPECT_TRUE(last);
  (void)Run(lib->TurnOffHeaters());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "refused");
}

class PidTest : public recording::LibTest {
 protected:
  PidTest() : LibTest(recording::JetSwitchPrinter()) {}
};

TEST_F(PidTest, CalibratesEveryToolHeaterThatHasATarget) {
  printer->SetHeater("extruder tool_1", {180, 215.7});
  EXPECT_EQ(Run({lib->StartPidCalibrateForAllActiveTools(), lib->AwaitAllPidCalibrations()}),
            (Events{"pid: start tool_1 215", "pid: await"}));
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

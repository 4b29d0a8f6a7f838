// The Z-tilt levelling's passes against a recording printer whose probe finds scripted
// heights.
#include <gtest/gtest.h>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/parser_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;
using recording::Matching;

constexpr char kFinalize[] = R"(payload: {"method":"ztilt/finalizer")";


GCode Pass(const char* height, const char* attempt) {
  GCode g{"G28", GCodeParams{}, {}};
  if (height != nullptr) g.Params->Set("_height", height);
  if (attempt != nullptr) g.Params->Set("_cur_attempt", attempt);
  return g;
}

// Type 12: the first point is its probe's probing position (100, 190).
class ZTiltTest : public recording::ParserTest {
 protected:
  ZTiltTest() : ParserTest(recording::JetSwitchPrinter(12)) {
    callbacks.OnProbe = [this](int point) { probed.push_back(point); };
    callbacks.OnMeasured = [this](double spread) { spreads.push_back(spread); };
    callbacks.SkipFinalize = true;
  }
  Events Level(const GCode& record) { return Run(commands::ZTiltAdjustWithCallbacks(record, lib.get(), callbacks)); }

  commands::ZTiltAdjustCallbacks callbacks;
  std::vector<int> probed;
  std::vector<double> spreads;
};

TEST_F(ZTiltTest, AFirstPassWithinToleranceProbesThreePointsAndSendsNoCorrection) {
  printer->SetProbeHeights({0.02, 0.05, 0.01});
  const Events got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(probed, (std::vector<int>{2, 3, 4}));
  ASSERT_EQ(spreads.size(), 1u);
  EXPECT_DOUBLE_EQ(spreads[0], 0.05);
  EXPECT_TRUE(Matching(got, kFinalize).empty());
  EXPECT_EQ(Events(got.begin(), got.begin() + 6),
            (Events{"busy: true", "state: Выравнивание платформы", "state: Идет промер точки 2",
                    "line: G1 Z5.000000 F600.000000", "line: SET_VELOCITY_LIMIT ACCEL=1000.000000",
                    "line: G1 X10.000000 Y350.000000 F12000.000000"}));
  EXPECT_EQ(got.back(), "clear state");
}

TEST_F(ZTiltTest, ASpreadAboveToleranceCorrectsAndProbesAllFourAgain) {
  // Pass 0 finds 0.3 at the second point; pass 1 finds the bed level within 0.03.
  printer->SetProbeHeights({0.3, 0, 0, /*pass 1:*/ 0.2, 0.02, 0.03, 0.01});
  const Events got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(got, kFinalize),
            Events{R"(payload: {"method":"ztilt/finalizer","params":{"positions":[[100.0,190.0,0.0],[10.0,350.0,0.3],[350.0,350.0,0.0],[350.0,10.0,0.0]]}})"});
  EXPECT_EQ(probed, (std::vector<int>{2, 3, 4, 1, 2, 3, 4}));
  ASSERT_EQ(spreads.size(), 2u);
  EXPECT_DOUBLE_EQ(spreads[1], 0.03);
  // The second pass starts at the first point, travels at 0.5 mm and re-bases Z there.
  const auto second = std::find(got.begin(), got.end(), "state: Идет промер точки 1");
  ASSERT_NE(second, got.end());
  EXPECT_EQ(*(second - 3), "line: G1 X100.000000 Y190.000000 F12000.000000");
  EXPECT_EQ(*(second + 1), "line: G1 Z0.500000 F600.000000");
  EXPECT_EQ(Matching(got, "line: SET_KINEMATIC_POSITION").size(), 1u);
}

TEST_F(ZTiltTest, TheNextPassTravelsAtTheSpreadAndTheSeventhIsTheLast) {
  printer->SetProbeHeights({1.2, 0, 0, 0, 0, 0, 0});
  (void)Level(Pass(nullptr, nullptr));
  EXPECT_EQ(Matching(printer->Events(), "line: G1 Z1.200000 F600.000000").size(), 8u);

  // A bed that never levels: seven corrections, then the adjustment gives up quietly.
  std::vector<double> heights = {1, 0, 0};
  for (int pass = 1; pass <= 6; ++pass) heights.insert(heights.end(), {0, 1, 0, 0});
  printer->SetProbeHeights(heights);
  spreads.clear();
  const Events got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(got, kFinalize).size(), 7u);
  EXPECT_EQ(Matching(got, "line: PROBE ").size(), 27u);
  EXPECT_EQ(spreads.size(), 7u);
}

TEST_F(ZTiltTest, FailuresEndTheAdjustment) {
  printer->SetProbeHeights({1, 0, 0});
  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what == "ztilt/finalizer") return common::Error("need 4 points, got 3");
    return std::nullopt;
  });
  (void)Level(Pass(nullptr, nullptr));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "unable to finalize ztilt: need 4 points, got 3");

  printer->SetFailure([](std::string_view what) -> std::optional<common::Error> {
    if (what.rfind("PROBE ", 0) == 0) return common::Error("No trigger on probe after full movement");
    return std::nullopt;
  });
  probed.clear();
  (void)Level(Pass("2", "3"));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "No trigger on probe after full movement");
  EXPECT_EQ(probed, (std::vector<int>{1})) << "a repeated pass starts at the first point";
}

TEST_F(ZTiltTest, TheFinishHomesAgainAndMeasuresAMeshWhenOneIsUsed) {
  callbacks.SkipFinalize = false;
  ASSERT_TRUE(store.SetAutolevelingBeforePrintState(true));
  Events got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  // The re-homing homes X and Y and refines every nozzle, without the Z homing.
  EXPECT_EQ(Matching(got, "state: Поиск нуля по "), (Events{"state: Поиск нуля по Y", "state: Поиск нуля по X"}));
  EXPECT_EQ(Matching(got, "state: Уточнение положения сопла").size(), 2u);
  EXPECT_TRUE(Matching(got, "line: BED_MESH_CALIBRATE").empty()) << "no mesh in use";

  ASSERT_TRUE(store.SetMapIsUsedState(true));
  got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last);
  const std::string mesh =
      "line: BED_MESH_CALIBRATE ADAPTIVE=1 ADAPTIVE_MARGIN=0.5 SAMPLES=2 SAMPLE_RETRACT_DIST=0.7 PROBE_SPEED=3 "
      "LIFT_SPEED=5 SAMPLES_TOLERANCE=0.01 SAMPLES_TOLERANCE_RETRIES=10 SAMPLES_RESULT=average";
  const auto at = std::find(got.begin(), got.end(), mesh);
  ASSERT_NE(at, got.end());
  EXPECT_EQ(*(at - 2), "busy: true");
  EXPECT_EQ(*(at - 1), "state: Построение карты стола");
  EXPECT_EQ(*(at + 1), "clear state");
  // Without player controls the mesh is measured all the same.
  lib->GCodePlayerControls = nullptr;
  got = Level(Pass(nullptr, nullptr));
  ASSERT_TRUE(last);
  EXPECT_EQ(got.back(), mesh);
}

// A pause pressed while the finish homes again meets the homing between two of its
// steps and keeps the rest: after the resume the homing goes on where it was (every
// nozzle refined, the nozzles it warmed switched off at its end) and the mesh follows,
// all as without the pause.
TEST_F(ZTiltTest, AReHomingMetByAPauseGoesOnAfterTheResume) {
  callbacks.SkipFinalize = false;
  ASSERT_TRUE(store.SetAutolevelingBeforePrintState(true));
  ASSERT_TRUE(store.SetMapIsUsedState(true));
  const auto levelling = [this] {
    return commands::ZTiltAdjustWithCallbacks(Pass(nullptr, nullptr), lib.get(), callbacks);
  };
  const Events plain = RunThroughPauses(levelling());
  ASSERT_TRUE(last) << last.error().Message();
  ASSERT_EQ(pauses_taken, 0);
  // The pause comes while the re-homing homes Y, after it warmed both (cold) nozzles.
  WithState(State(), [this](const std::string& event) {
    if (event == "state: Поиск нуля по Y") printer->RequestPause(true);
  });
  const Events paused = RunThroughPauses(levelling());
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(pauses_taken, 1);
  EXPECT_EQ(paused, plain);
  EXPECT_EQ(Matching(paused, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=80", "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  EXPECT_EQ(Matching(paused, "state: Уточнение положения сопла").size(), 2u);
  EXPECT_EQ(Matching(paused, "line: BED_MESH_CALIBRATE").size(), 1u);
}

// A cancel while the finish homes again stops the play between two of the homing's
// steps and measures no mesh; what the player holds of the list still has the
// homing's closing actions, which a player that cuts a list plays: they switch the
// nozzles the homing warmed off again.
TEST_F(ZTiltTest, ACancelWhileTheFinishHomesAgainMeasuresNoMeshAndKeepsTheClosingActions) {
  callbacks.SkipFinalize = false;
  ASSERT_TRUE(store.SetAutolevelingBeforePrintState(true));
  ASSERT_TRUE(store.SetMapIsUsedState(true));
  WithState(State(), [this](const std::string& event) {
    if (event == "state: Поиск нуля по Y") printer->RequestCancel(true);
  });
  ActionSetQueue q = ToDeQueue(commands::ZTiltAdjustWithCallbacks(Pass(nullptr, nullptr), lib.get(), callbacks));
  ASSERT_TRUE(q.Play(lib.get()));
  ASSERT_FALSE(q.empty());
  const Events cut = printer->Events();
  EXPECT_TRUE(Matching(cut, "state: Уточнение положения сопла").empty());
  EXPECT_TRUE(Matching(cut, "line: BED_MESH_CALIBRATE").empty());
  EXPECT_EQ(Matching(cut, "line: SET_HEATER_TEMPERATURE").size(), 2u) << "warmed to 80 °C";

  // A queue played inside one action hands its rest on at the cancel, closing ones among it.
  const common::Status rest = q.ToPlayAction(lib.get())();
  ASSERT_FALSE(rest);
  const NeedsMoreToBePlayed* more = AsContinuation(rest.error());
  ASSERT_NE(more, nullptr);
  printer->ClearEvents();
  for (const GCodeAction& a : more->Actions) {
    if (!IsClosing(a)) continue;
    ActionRing closing(ActionsSet{a});
    while (!closing.empty()) {
      const common::Status st = closing.PopFront()();
      if (const NeedsMoreToBePlayed* next = st ? nullptr : AsContinuation(st.error())) closing.PushFront(next->Actions);
    }
  }
  const Events closed = printer->Events();
  EXPECT_EQ(Matching(closed, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  EXPECT_TRUE(Matching(closed, "line: BED_MESH_CALIBRATE").empty());
  EXPECT_EQ(closed.back(), "clear state");
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

// Layer changes of the slicer dialect and the dwell after a layer printed faster than
// the materials' minimum layer time.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

using namespace std::chrono_literals;
using recording::Count;
using recording::Events;
using recording::Matching;
using testing::TwoToolParserTest;

class LayerTest : public TwoToolParserTest {
 protected:
  // Layer 6 starts, takes `took` on the clock the layers are timed by, and layer 7
  // follows; what that layer change sends.
  Events SecondLayerAfter(common::Clock::Duration took) {
    Play({"M532 L6 Z1.2"});
    clock.Advance(took);
    return Play({"M532 L7 Z1.4"});
  }
};

TEST_F(LayerTest, LayerMarksWithAndWithoutHeight) {
  Play({"M532 L4 Z0.8"});
  EXPECT_EQ(store.GetCurrentLayer(), 4);
  ASSERT_TRUE(mrdq->LayerTimeManager.GetLayerData(4));

  // Without Z: the layer and its settings, no record of the layer before ends.
  Play({"M532 L7"});
  EXPECT_EQ(store.GetCurrentLayer(), 7);
  EXPECT_EQ(mrdq->LayerTimeManager.GetLayerData(4)->EndTime, common::Clock::WallTime{});
  ASSERT_TRUE(mrdq->LayerTimeManager.GetLayerData(7));

  // With Z alone the layer is 1; a Z that does not read changes nothing.
  Play({"M532 Z0.2"});
  EXPECT_EQ(store.GetCurrentLayer(), 1);
  EXPECT_NE(mrdq->LayerTimeManager.GetLayerData(7)->EndTime, common::Clock::WallTime{});
  EXPECT_EQ(Play({"M532 Zabc L9", "M532", "M532 Lx"}), Events{});
  EXPECT_EQ(store.GetCurrentLayer(), 1);
}

TEST_F(LayerTest, EachLayerGetsItsFanTemperaturesAndAcceleration) {
  ASSERT_TRUE(store.SetSpeedModeState({0}));
  ASSERT_TRUE(mrdq->LineMap.SetLine({10, 1, 60, 3000, 5}));
  mrdq->LineMap.SetCurrentLineType(10);
  printer->SetHeater("extruder tool_0", {240, 245});
  mrdq->ActiveNozzles = 3;
  const Events events = Play({"M532 L2 Z0.4"});
  EXPECT_EQ(Matching(events, "line: M106"), Events{"line: M106 S102.000000"});
  EXPECT_EQ(Matching(events, "line: SET_HEATER_TEMPERATURE"),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"}))
      << "the heating tool at its layer temperature, the other one off";
  EXPECT_EQ(Matching(events, "bed:"), Events{"bed: target 80"});
  EXPECT_EQ(Matching(events, "line: SET_FAN_SPEED FAN=intake"), Events{"line: SET_FAN_SPEED FAN=intake SPEED=0.200000"});
  EXPECT_EQ(events.back(), "line: SET_VELOCITY_LIMIT ACCEL=500.000000") << "the speed mode's table, last";
}

TEST_F(LayerTest, AFastLayerIsFollowedByACountdownBesideTheCleaner) {
  // Minimum 10 s, the layer took 3 s: 7 s of dwell, the last 3 of them purging (6 mm at
  // 2 mm/s).
  lib->PositionTracker.SetAxisPosition('X', 50);
  lib->PositionTracker.SetAxisPosition('Y', 60);
  const Events events = SecondLayerAfter(3s);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Matching(events, "state:"),
            (Events{"state: Пауза: 7 с.", "state: Пауза: 7 с.", "state: Пауза: 6 с.", "state: Пауза: 5 с.",
                    "state: Пауза: 4 с.", "state: Пауза: 3 с.", "state: Пауза: 2 с.", "state: Пауза: 1 с.",
                    "state: Возобновление печати"}));
  EXPECT_EQ(Count(events, "sleep: 1000 ms"), 7u);
  // Lifted, parked at the cleaner, purged, back over the layer, lowered; retracted on the
  // way out and in, and unretracted before printing goes on.
  EXPECT_EQ(Count(events, "line: G0 Z1.000000 F600.000000"), 1u);
  EXPECT_EQ(Count(events, "line: G1 X-13.500000 Y15.000000 F10000.000000"), 1u);
  EXPECT_EQ(Count(events, "line: G1 E6.000000 F120.000000"), 1u);
  EXPECT_EQ(Count(events, "line: G0 X50.000000 Y60.000000 F10000.000000"), 1u);
  EXPECT_EQ(Matching(events, "line: G1 E-"), (Events{"line: G1 E-0.500000 F2400.000000", "line: G1 E-0.500000 F2400.000000"}));
  EXPECT_EQ(Count(events, "line: G1 E0.400000 F2400.000000"), 1u);
  const auto lowered = std::find(events.begin(), events.end(), "line: G0 Z-1.000000 F600.000000");
  ASSERT_NE(lowered, events.end());
  EXPECT_NE(std::find(lowered, events.end(), "clear state"), events.end()) << "the state is cleared after lowering";
  EXPECT_TRUE(mrdq->LayerTimeManager.GetLayerData(7)) << "the new layer starts after the dwell";
}

// In a job that moves in relative coordinates the way back over the layer is absolute and
// the job's modes come back after it (a relative one went off by the job's position). The
// lowering takes back what the lift held: none where the motion host refused the lift at
// the top of the print volume (type 12's ends at 210), or the nozzle ended in the part.
TEST_F(LayerTest, TheWayBackIsAbsoluteAndTheLoweringTakesBackWhatTheLiftHeld) {
  lib->PositionTracker.SetAxisPosition('X', 50);
  lib->PositionTracker.SetAxisPosition('Y', 60);
  for (const char axis : {'X', 'Y', 'Z'}) lib->PositionTracker.SetRelative(axis, true);
  Events events = SecondLayerAfter(3s);
  ASSERT_TRUE(last) << last.error().Message();
  const auto back = std::find(events.begin(), events.end(), "line: G0 X50.000000 Y60.000000 F10000.000000");
  ASSERT_NE(back, events.end());
  EXPECT_EQ(*(back - 1), "line: G90");
  EXPECT_EQ(Events(back + 1, back + 3), (Events{"line: G91", "line: M82"}));
  EXPECT_EQ(Count(events, "line: G0 Z-1.000000 F600.000000"), 1u);
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0);

  for (const char axis : {'X', 'Y', 'Z'}) lib->PositionTracker.SetRelative(axis, false);
  lib->PositionTracker.SetAxisPosition('Z', 209.5);
  Play({"M532 L8 Z209.5"});
  clock.Advance(3s);
  events = Play({"M532 L9 Z209.5"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Count(events, "line: G0 Z1.000000 F600.000000"), 1u);
  EXPECT_EQ(Count(events, "line: G0 Z-1.000000 F600.000000"), 0u);
  EXPECT_EQ(Count(events, "line: G0 Z0.000000 F600.000000"), 1u);
  EXPECT_DOUBLE_EQ(lib->HeldLift, 0);
}

// The dwell's retractions of an absolute-E job set the motion host's E back to what it
// had (the tracker holds it in the motion host's units, by the material's flow already),
// so the job's next move feeds its own length.
TEST_F(LayerTest, TheDwellLeavesTheMotionHostsEWhereItWas) {
  lib->PositionTracker.SetRelative('E', false);
  lib->PositionTracker.SetAxisPosition('E', 98 * 0.98);
  const Events events = SecondLayerAfter(3s);
  ASSERT_TRUE(last) << last.error().Message();
  const Events resets = Matching(events, "line: G92 E");
  ASSERT_GE(resets.size(), 3u) << "the retractions on the way out and in, and the unretraction";
  for (const auto& r : resets) EXPECT_EQ(r, "line: G92 E96.040000");
  EXPECT_NEAR(lib->PositionTracker.GetAxisPosition('E'), 96.04, 1e-9);
}

TEST_F(LayerTest, NoDwellWhenTheLayerHadItsTime) {
  EXPECT_EQ(Count(SecondLayerAfter(10s), "state: Пауза"), 0u);
  EXPECT_EQ(Count(SecondLayerAfter(12s), "state: Пауза"), 0u);
  mrdq->DisableMinLayerTime = true;
  EXPECT_EQ(Count(SecondLayerAfter(1s), "state: Пауза"), 0u);
  mrdq->DisableMinLayerTime = false;
  auto vase = std::make_shared<services::GCodeMetadata>();
  vase->Meridan = services::MeridanMetadata{};
  vase->Meridan->VaseMode = true;
  lib->Metadata = vase;
  EXPECT_EQ(Count(SecondLayerAfter(1s), "state: Пауза"), 0u);
  lib->Metadata = nullptr;
  // A deficit within the purge's time: no travel of its own, the purge counts down.
  const Events short_dwell = SecondLayerAfter(8s);
  EXPECT_EQ(Matching(short_dwell, "state:"), (Events{"state: Пауза: 2 с.", "state: Пауза: 3 с.", "state: Пауза: 2 с.",
                                                     "state: Пауза: 1 с.", "state: Возобновление печати"}));
  EXPECT_EQ(Count(short_dwell, "line: G1 X-13.500000 Y15.000000"), 0u);
}

// What the dwell makes of layer records and minimum times that are no real layer's:
// never a wait beyond the longest minimum a material may ask for.
TEST_F(LayerTest, OddLayerRecordsNeverMakeALongDwell) {
  struct Case {
    const char* name;
    std::int32_t minimum;
    std::function<Events()> play;
    // The first countdown text; empty: no dwell at all.
    std::string first;
  };
  const std::vector<Case> cases = {
      {"a mark without its height leaves the layer before it open", 10,
       [this] { return Play({"M532 L1 Z0.2", "M532 L3", "M532 L2 Z0.4"}); }, ""},
      {"the same with a minimum layer time of 0", 0,
       [this] { return Play({"M532 L1 Z0.2", "M532 L3", "M532 L2 Z0.4"}); }, ""},
      {"the lowest layer number has no layer below it", 10,
       [this] { return Play({"M532 L-9223372036854775808 Z0.2", "M532 L-9223372036854775808 Z0.4"}); },
       ""},
      {"a clock set back ends the layer before it began", 10,
       [this] {
         Play({"M532 L6 Z1.2"});
         clock.SetWall(clock.WallNow() - std::chrono::seconds(20));
         return Play({"M532 L7 Z1.4"});
       },
       ""},
      {"a material asking for more than 30 s", 1000, [this] { return SecondLayerAfter(3s); },
       "state: Пауза: 27 с."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint8_t tool = 0; tool < 2; ++tool) ChangeMaterial(tool, [&](MaterialProfile& p) { p.MinLayerTime = c.minimum; });
    mrdq->LayerTimeManager.Reset();
    const Events states = Matching(c.play(), "state: Пауза");
    ASSERT_TRUE(last) << last.error().Message();
    if (c.first.empty()) {
      EXPECT_EQ(states, Events{});
    } else {
      ASSERT_FALSE(states.empty());
      EXPECT_EQ(states.front(), c.first);
    }
  }
}

// A cancel during the dwell ends it at the next second: no purge, no way back over the
// layer, and the state is cleared for the cancel's end routine.
TEST_F(LayerTest, ACancelEndsTheDwellAtTheNextSecond) {
  WithState(State(), [this](const std::string& event) {
    if (event == "sleep: 1000 ms") printer->RequestCancel(true);
  });
  lib->PositionTracker.SetAxisPosition('X', 50);
  lib->PositionTracker.SetAxisPosition('Y', 60);
  const Events events = SecondLayerAfter(3s);
  EXPECT_EQ(Count(events, "sleep: 1000 ms"), 1u);
  EXPECT_EQ(Count(events, "line: G1 E6.000000 F120.000000"), 0u) << "no purge";
  EXPECT_EQ(Count(events, "line: G0 X50.000000 Y60.000000"), 0u) << "no way back";
  EXPECT_EQ(Count(events, "clear state"), 1u);
}

TEST_F(LayerTest, LayersAreTimedOnTheDriversClock) {
  // A print-time estimate times layers on its simulated clock: the wall clock of the
  // estimate says nothing about how long the layer printed.
  common::FakeClock simulated;
  lib->Now = [&simulated] { return simulated.WallNow(); };
  lib->TimeCalculator = true;
  Play({"M532 L6 Z1.2"});
  clock.Advance(1s);
  simulated.Advance(30s);
  EXPECT_EQ(Count(Play({"M532 L7 Z1.4"}), "state: Пауза"), 0u) << "30 simulated seconds";
  clock.Advance(30s);
  simulated.Advance(4s);
  const Events events = Play({"M532 L8 Z1.6"});
  EXPECT_EQ(Matching(events, "state:").front(), "state: Пауза: 6 с.") << "4 simulated seconds";
}

TEST_F(LayerTest, WaitingTimeIsNotPrintingTime) {
  Play({"M532 L6 Z1.2"});
  lib->StartTimePenalty();
  clock.Advance(20s);
  lib->StopTimePenalty();
  clock.Advance(4s);
  EXPECT_EQ(Matching(Play({"M532 L7 Z1.4"}), "state:").front(), "state: Пауза: 6 с.");
}

TEST_F(LayerTest, TheLayerChangeHooksRunWithTheDialectsLibrary) {
  std::vector<MrdqActionsLib*> seen;
  const auto remove = mrdq->HookStorage.M532OnEnd.RegisterHook([&](MrdqActionsLib* const& lib) {
    seen.push_back(lib);
    return common::Ok();
  });
  Play({"M532 L3 Z0.6", "M532 L4"});
  EXPECT_EQ(seen, std::vector<MrdqActionsLib*>{mrdq.get()}) << "only a change with its height";
  remove();
  mrdq->HookStorage.M532OnEnd.RegisterHook([](MrdqActionsLib* const&) -> common::Status { throw std::runtime_error("broken"); });
  Play({"M532 L5 Z1.0"});
  EXPECT_TRUE(last) << "a broken modifier does not end the print";
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::mrdq

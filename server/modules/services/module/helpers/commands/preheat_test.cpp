// The preheat kept between procedures: setting it, restoring it after a procedure and
// parking the head where the preheat wants it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

const Events kHeatersOff = {"bed: target 0", "line: TURN_OFF_HEATERS"};

TEST_F(StepsTest, PreheatSetsWhatTheMaterialsAskForAndTheChamberAsUsed) {
  Idle();
  ASSERT_TRUE(store.SaveCurrentLayer(12));
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  const Events unused = During([&] { SetPreheat(L()); });
  EXPECT_EQ(store.GetCurrentLayer(), 0);
  EXPECT_EQ(unused, recording::Concat({kHeatersOff,
                                       {"bed: target 85", "line: SET_FAN_SPEED FAN=recirculation SPEED=0.300000",
                                        "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=0"}}));

  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  const Events used = During([&] { SetPreheat(L()); });
  EXPECT_EQ(recording::Matching(used, "line: SET_HEATER_TEMPERATURE HEATER=chamber"),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"});
  EXPECT_EQ(recording::Count(used, "line: SET_FAN_SPEED FAN=recirculation SPEED=0.300000"), 0u)
      << "a used chamber keeps its recirculation share: " << ::testing::PrintToString(used);
  EXPECT_TRUE(isChamberHeatingEnabled(L()));
}

// Right after the server's start the material module may not have filled its cache yet:
// the preheat waits a little for the first tool's profile instead of leaving the bed
// cold, and says so when it never comes. Only a little: with the material module down,
// every preheat and every procedure's end while the preheat is on holds the runner that
// long.
TEST_F(StepsTest, PreheatWaitsForTheProfilesOfAServerThatIsStillStarting) {
  Idle();
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  const auto profile = *material_profiles::cacher::MaterialCache().GetToolProfile(0);
  common::FakeClock manual;
  L()->Lib()->Clock = &manual;
  material_profiles::cacher::MaterialCache().Clear();
  printer->ClearEvents();
  std::atomic<bool> done{false};
  std::thread preheat([&] {
    SetPreheat(L());
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (manual.Sleepers() == 0 && !done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(recording::Count(printer->Events(), "bed: target 85"), 0u);
  for (std::size_t tool = 0; tool < printer_model.GetAllTools().size(); ++tool) {
    SetMaterial(static_cast<std::uint8_t>(tool), profile);
  }
  while (manual.Sleepers() > 0) manual.Advance(std::chrono::milliseconds(250));
  preheat.join();
  EXPECT_EQ(recording::Count(printer->Events(), "bed: target 85"), 1u) << ::testing::PrintToString(printer->Events());

  // A profile that never comes: the bed stays off once the wait is over, with a word.
  material_profiles::cacher::MaterialCache().Clear();
  L()->Lib()->Clock = &clock;
  modframe::testing::LogCapture log;
  const auto before = clock.Now();
  const Events never = During([&] { SetPreheat(L()); });
  EXPECT_GE(clock.Now() - before, std::chrono::seconds(1));
  EXPECT_LE(clock.Now() - before, std::chrono::seconds(5)) << "a few seconds at most";
  EXPECT_EQ(recording::Count(never, "bed: target 85"), 0u);
  EXPECT_EQ(log.Count("preheat: the bed stays off, its temperature is unknown"), 1) << log.Text();
  for (std::size_t tool = 0; tool < printer_model.GetAllTools().size(); ++tool) {
    SetMaterial(static_cast<std::uint8_t>(tool), profile);
  }
}

TEST_F(StepsTest, RestoredPreheatDependsOnTheFlagAndThePrint) {
  Idle();
  ASSERT_TRUE(store.SetChamberIsUsedState(false));
  store.SetPreheatState(true);
  const Events on = During([&] { RestorePreheat(L()); });
  EXPECT_EQ(recording::Count(on, "bed: target 85"), 1u) << ::testing::PrintToString(on);
  EXPECT_TRUE(store.GetPreheatState());

  store.DisablePreheat();
  EXPECT_EQ(During([&] { RestorePreheat(L()); }), kHeatersOff);

  // A paused print owns the heaters: the preheat is dropped and they are left as they
  // are. A playback that cannot be asked may hide one, but the procedure's heat must not
  // stay on unwatched: everything goes off, as without a print.
  for (bool reachable : {true, false}) {
    store.SetPreheatState(true);
    store.SetPreheatParkingAxes("xy");
    if (reachable) {
      PausedPrint("G1 X1\n");
    } else {
      NoPlayer();
    }
    EXPECT_EQ(During([&] { RestorePreheat(L()); }), reachable ? Events{} : kHeatersOff) << reachable;
    EXPECT_FALSE(store.GetPreheatState()) << "the preheat is dropped";
    EXPECT_EQ(store.GetPreheatParkingAxes(), "");
  }
}

// The end of a run asks the playback once and hands the answer on: the restores and
// their shut-off act on what they are told and ask no one (each unanswered ask costs a
// module-call limit). The playback reports a paused print throughout, so a step that
// asked anyway would show it. The asking forms ask once.
TEST_F(StepsTest, TheRestoresGivenThePrintsOwnerAskNoOne) {
  ASSERT_TRUE(store.SetChamberIsUsedState(true));
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const double f = printer_model.ServicesFeedrate;
  const Events parked = {common::Sprintf("line: G0 X%f Y%f F%f", s.X, s.Y, f), "line: DRAV_WAIT_MOVES"};
  PrintOwner unknown;
  unknown.why = common::Error("the playback did not answer");
  PrintOwner print;
  print.kind = PrintOwner::Kind::kPrint;
  print.reading_id = "paused";
  PrintOwner none;
  none.kind = PrintOwner::Kind::kNone;
  struct Case {
    const char* name;
    const PrintOwner& owner;
    bool preheat;
    Events events;  // the parking's, then the preheat's
    bool preheat_after;
  };
  const std::vector<Case> cases = {
      {"no print, preheat on: parked and the preheat set again", none, true,
       recording::Concat({parked, kHeatersOff}), true},
      {"no print, no preheat: the heaters off", none, false, kHeatersOff, false},
      {"a print: the preheat dropped, nothing switched", print, true, {}, false},
      {"not known: everything within reach off, the preheat dropped", unknown, true, kHeatersOff, false},
  };
  PausedPrint("G1 X1\n");
  Homed("xyz");
  for (const Case& c : cases) {
    store.DisablePreheat();
    store.SetPreheatState(c.preheat);
    store.SetPreheatParkingAxes("xy");
    farm_->ClearRequests();
    Events events = During([&] {
      RestorePreheatPosition(L(), false, c.owner);
      RestorePreheat(L(), c.owner);
    });
    // The preheat set again switches the heaters off first, then raises what the
    // materials ask for: only its start is compared.
    if (c.preheat_after) events.resize(std::min(events.size(), c.events.size()));
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_EQ(store.GetPreheatState(), c.preheat_after) << c.name;
    EXPECT_EQ(farm_->Requests("gcode-player", "POST", "/").size(), 0u) << c.name;
  }

  Idle();
  store.DisablePreheat();
  farm_->ClearRequests();
  EXPECT_EQ(During([&] { RestorePreheat(L()); }), kHeatersOff);
  EXPECT_EQ(farm_->Requests("gcode-player", "POST", "/").size(), 1u) << "the asking form asks once";
}

TEST_F(StepsTest, PreheatParkingOnlyWhereTheHeatedChamberWantsIt) {
  Idle();
  const hwdata::Point3D s = printer_model.StandbyPosition;
  const double f = printer_model.ServicesFeedrate;
  struct Case {
    const char* name;
    bool preheat;
    bool chamber;
    const char* axes;
    bool keeps_bed;
    Events events;
  };
  const std::vector<Case> cases = {
      {"the preheat's axes", true, true, "XZ", false,
       {common::Sprintf("line: G0 X%f Z%f F%f", s.X, s.Z, f), "line: DRAV_WAIT_MOVES"}},
      {"a procedure that keeps the bed position never parks", true, true, "xyz", true, {}},
      {"no preheat", false, true, "xyz", false, {}},
      {"the chamber is not heated", true, false, "xyz", false, {}},
      {"no axes", true, true, "", false, {}},
  };
  for (const Case& c : cases) {
    store.DisablePreheat();
    store.SetPreheatState(c.preheat);
    store.SetPreheatParkingAxes(c.axes);
    ASSERT_TRUE(store.SetChamberIsUsedState(c.chamber));
    EXPECT_EQ(During([&] { RestorePreheatPosition(L(), c.keeps_bed); }), c.events) << c.name;
  }

  store.SetPreheatState(true);
  store.SetPreheatParkingAxes("xyz");
  PausedPrint("G1 X1\n");
  EXPECT_EQ(During([&] { RestorePreheatPosition(L(), false); }), Events{});
  EXPECT_FALSE(store.GetPreheatState());
}

}  // namespace
}  // namespace varnod::modules::services::commands

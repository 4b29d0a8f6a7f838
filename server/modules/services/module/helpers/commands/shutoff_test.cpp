// Heater shut-off with and without a print, the cancel of a heat-up and the preheat's
// switch-off.
#include <gtest/gtest.h>

#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

constexpr char kPlainJob[] = "G1 X1\n";
// The two header comments make this a two-nozzle job: while it is paused, a shut-off sets a given
// tool to its idle temperature, 170 with the fixture's material, where the plain job's tools go to
// 0.
constexpr char kTwoNozzleJob[] = ";FLAVOR:Dravik\n;MERIDANX2\nG1 X1\n";
const Events kHeatersOff = {"bed: target 0", "line: TURN_OFF_HEATERS"};

// The whole event list is compared in order, so a case without a "bed:" line also proves that the
// bed was left alone.
TEST_F(StepsTest, ShutOffFollowsWhatThePrintNeeds) {
  struct Case {
    const char* name;
    const char* job;  // null: no print
    ToolIndexes tools;
    // Unset lets every given tool idle. A set narrows that to its members: with {1}, tool 0 goes
    // to 0 and tool 1 to 170.
    std::optional<ToolIndexes> idle;
    Events events;
  };
  const std::vector<Case> cases = {
      {"no print, no tools: the bed manager and every heater", nullptr, {}, std::nullopt,
       {"bed: target 0", "line: TURN_OFF_HEATERS"}},
      {"no print, tools: only those, an index beyond the printer skipped", nullptr, {1, 7}, std::nullopt,
       {"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}},
      {"paused plain job, no tools: every tool off, bed and chamber kept", kPlainJob, {}, std::nullopt,
       {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
        "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}},
      {"paused two-nozzle job: the given tools idle", kTwoNozzleJob, {0, 1}, std::nullopt,
       {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170",
        "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=170"}},
      {"paused two-nozzle job: only the tools that idled before keep idling", kTwoNozzleJob, {0, 1},
       ToolIndexes{1},
       {"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
        "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=170"}},
  };
  for (const Case& c : cases) {
    if (c.job) {
      // Each pass replaces the playback status of the one before, so the cases do not depend on
      // their order.
      PausedPrint(c.job);
    } else {
      Idle();
    }
    EXPECT_EQ(During([&] { TurnOffHeatersForTools(L(), c.tools, c.idle); }), c.events) << c.name;
  }
}

// Not knowing whether a print is paused leaves nothing hot: what can be reached goes
// off as without a print, and a paused job whose file is unknown keeps no idle nozzle.
TEST_F(StepsTest, ShutOffSwitchesOffWhatItReachesWhenThePrintCannotBeToldApart) {
  // Zeroes the playback's port in the resolver table; the next SetStatus puts it back.
  NoPlayer();
  EXPECT_EQ(During([&] { EXPECT_TRUE(TurnOffHeatersChecked(L(), {})); }), kHeatersOff) << "playback unreachable";
  EXPECT_EQ(During([&] { TurnOffHeatersForTools(L(), {1}); }),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"})
      << "playback unreachable, one tool";
  // One line for each of the two tools, though only tool 0 is listed.
  EXPECT_EQ(During([&] { CancelHeatup({0}, L()); }).size(), 2u) << "a listed cancel needs no playback";

  // The playback answers again, but names a reading that was never opened in the streamer, so a
  // job is active while its text cannot be had.
  SetStatus(common::Json{{"is_playing", true}, {"reading_id", "no-such-reading"}});
  // Starts as a success, so the failure expected below can only come from the call.
  common::Status off = common::Ok();
  EXPECT_EQ(During([&] { off = TurnOffHeatersChecked(L(), {0, 1}); }),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}))
      << "the paused job's file is unknown: no idle temperatures, the bed kept";
  EXPECT_FALSE(off) << "and it says that it could not tell";
}

// A shut-off is a list of independent steps: the motion host refusing one (the services
// queue raises it) leaves none of the others undone, and the refusal is raised after.
TEST_F(StepsTest, ARefusedLineOfAShutOffSkipsNoneOfTheOthers) {
  // The expected events include the refused line itself, since the printer records a line before
  // refusing it.
  struct Case {
    const char* name;
    const char* refused;  // the line raised as refused
    std::function<void()> arrange;
    std::function<void()> step;
    Events sent;
  };
  const std::string t0 = "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0";
  const std::string t1 = "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0";
  const std::vector<Case> cases = {
      {"cancel of listed tools", "HEATER=tool_0", [this] { Idle(); }, [this] { CancelHeatup({1}, L()); }, {t0, t1}},
      {"listed tools, no print", "HEATER=tool_0", [this] { Idle(); },
       [this] { TurnOffHeatersForTools(L(), {0, 1}); }, {t0, t1}},
      {"every tool of a paused print", "HEATER=tool_0", [this] { PausedPrint(kPlainJob); },
       [this] { TurnOffHeaters(L()); }, {t0, t1}},
      {"unused tools", "HEATER=tool_0", [this] { Idle(); }, [this] { ClearTargetFromUnusedTools({}, L()); }, {t0, t1}},
      {"the preheat's switch-off", "FAN=recirculation", [this] {
         Idle();
         // Set so that the checks after the loop can see the switch-off clear both the state and
         // the parking axes.
         store.SetPreheatState(true);
         store.SetPreheatParkingAxes("xyz");
       },
       [this] { (void)SwitchPreheatOff(L()); },
       {"bed: target 0", "line: TURN_OFF_HEATERS", "line: SET_FAN_SPEED FAN=recirculation SPEED=0",
        "line: SET_FAN_SPEED FAN=intake SPEED=0"}},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Throws instead of returning an error, because that is how a refusal reaches a step from the
    // queue. The lambda holds a reference to this pass's case, so it must not outlive the pass.
    printer->SetFailure([&c](std::string_view line) -> std::optional<common::Error> {
      if (line.find(c.refused) != std::string_view::npos) throw common::Panic("refused " + std::string(line));
      return std::nullopt;
    });
    // Stays empty if the step swallows the refusal, which then fails the prefix check below.
    std::string raised;
    const Events sent = During([&] {
      // Caught inside the measured step: an exception leaving During would lose the events
      // gathered so far.
      try {
        c.step();
      } catch (const common::Panic& p) {
        raised = p.text();
      }
    });
    // Cleared before the next case is arranged, so that no refusal carries over into it.
    printer->SetFailure({});
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_TRUE(raised.starts_with("refused ")) << c.name << ": " << raised;
  }
  EXPECT_FALSE(store.GetPreheatState()) << "the switch-off cleared the preheat despite the refused fan";
  EXPECT_EQ(store.GetPreheatParkingAxes(), "");
}

TEST_F(StepsTest, ATwoNozzleJobWithoutTheIdleToolsProfileLeavesThatToolAlone) {
  PausedPrint(kTwoNozzleJob);
  // Empties the cache the fixture filled and gives only tool 0 a material again. Tool 1 then has
  // no idle temperature to go to and gets no line at all, not even a target of 0.
  material_profiles::cacher::MaterialCache().Clear();
  SetMaterial(0, gcode_handling::mrdq::testing::TestMaterial());
  EXPECT_EQ(During([&] { TurnOffHeatersForTools(L(), {0, 1}); }),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170"});
}

// The list only chooses the way of cooling: {1} still sends a line for tool 0 as well, while an
// empty list takes the bed manager and the all-heaters command.
TEST_F(StepsTest, CancelHeatupWithToolsCoolsEveryToolOfThePrinter) {
  Idle();
  EXPECT_EQ(During([&] { CancelHeatup({1}, L()); }),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  EXPECT_EQ(During([&] { CancelHeatup({}, L()); }), (Events{"bed: target 0", "line: TURN_OFF_HEATERS"}));
}

}  // namespace
}  // namespace varnod::modules::services::commands

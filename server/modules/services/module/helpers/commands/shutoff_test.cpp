// Heater shut-off with and without a print, and the cancel of a heat-up.
#include <gtest/gtest.h>

#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"

namespace varnod::modules::services::commands {
namespace {

using testing::Events;
using testing::StepsTest;
namespace recording = gcode_handling::recording;

constexpr char kPlainJob[] = "G1 X1\n";
constexpr char kTwoNozzleJob[] = ";FLAVOR:Dravik\n;MERIDANX2\nG1 X1\n";

TEST_F(StepsTest, ShutOffFollowsWhatThePrintNeeds) {
  struct Case {
    const char* name;
    const char* job;  // null: no print
    ToolIndexes tools;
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
      PausedPrint(c.job);
    } else {
      Idle();
    }
    EXPECT_EQ(During([&] { TurnOffHeatersForTools(L(), c.tools, c.idle); }), c.events) << c.name;
  }
}

TEST_F(StepsTest, ShutOffChangesNothingWhenThePrintCannotBeToldApart) {
  NoPlayer();
  EXPECT_EQ(During([&] { TurnOffHeaters(L()); }), Events{}) << "playback unreachable";
  EXPECT_EQ(During([&] { CancelHeatup({0}, L()); }).size(), 2u) << "a listed cancel needs no playback";

  SetStatus(common::Json{{"is_playing", true}, {"reading_id", "no-such-reading"}});
  EXPECT_EQ(During([&] { TurnOffHeaters(L()); }), Events{}) << "the paused job's file is unknown";
}

TEST_F(StepsTest, ATwoNozzleJobWithoutTheIdleToolsProfileLeavesThatToolAlone) {
  PausedPrint(kTwoNozzleJob);
  material_profiles::cacher::MaterialCache().Clear();
  SetMaterial(0, gcode_handling::mrdq::testing::TestMaterial());
  EXPECT_EQ(During([&] { TurnOffHeatersForTools(L(), {0, 1}); }),
            Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170"});
}

TEST_F(StepsTest, CancelHeatupWithToolsCoolsEveryToolOfThePrinter) {
  Idle();
  EXPECT_EQ(During([&] { CancelHeatup({1}, L()); }),
            (Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0",
                    "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0"}));
  EXPECT_EQ(During([&] { CancelHeatup({}, L()); }), (Events{"bed: target 0", "line: TURN_OFF_HEATERS"}));
}

}  // namespace
}  // namespace varnod::modules::services::commands

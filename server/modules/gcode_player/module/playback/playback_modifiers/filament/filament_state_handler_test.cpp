/*
 * Checks when a runout ends in a pause and when in a tool swap, and what a swap does to a recorded
 * printer. The fixture starts with tool 0 current and empty and tool 1 loaded, so that each test
 * changes only the condition it is about. Sensors and profiles come from maps that the tests edit,
 * while the settings, the library and the printer come from the base fixture. Where the effect
 * matters the returned list is played with Run; elsewhere its size and the swap flag are enough.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_state_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"

namespace varnod::modules::gcode_player::playback::filament {
namespace {

namespace gh = gcode_handling;
using gh::recording::Count;
using gh::recording::Matching;

// A tool missing from the map answers with an error, which stands for a sensor that does not
// reply.
class FakeReader final : public FilamentDataReader {
 public:
  common::Result<EncoderData> FetchEncoderData(int tool) override {
    auto it = data.find(tool);
    if (it == data.end()) return common::Fail(common::Error("no sensor reply"));
    return it->second;
  }
  std::map<int, EncoderData> data;
};

EncoderData Sensor(bool enabled, bool filament) {
  EncoderData d;
  d.Enabled = enabled;
  d.HasFilament = filament;
  return d;
}

// The GUID is the one profile field the tool search compares, so the rest keeps its defaults.
material_profiles::Profile WithGuid(std::string guid) {
  material_profiles::Profile p;
  p.GUID = std::move(guid);
  return p;
}

class StateHandlerTest : public gh::recording::LibTest {
 protected:
  StateHandlerTest() : LibTest(hwdata::PrinterFactories().at(12)()) {
    // The closure looks into `profiles` at every call, so a test may change the map after the
    // helper is made. A missing entry is an error, not an empty profile.
    helper = std::make_unique<RunoutHelper>(
        [this](int tool) -> common::Result<std::shared_ptr<const material_profiles::Profile>> {
          auto it = profiles.find(tool);
          if (it == profiles.end()) return common::Fail(common::Error("no profile"));
          return std::make_shared<const material_profiles::Profile>(it->second);
        },
        printer_model);
    mrdq = std::make_shared<gh::mrdq::MrdqActionsLib>(lib);
    (void)store.SaveCurrentTool(0);
    // Tool 1 qualifies from the start; once hot swap is switched on, a plain G-code job finds it
    // without a profile.
    reader.data = {{0, Sensor(true, false)}, {1, Sensor(true, true)}};
  }

  std::map<int, material_profiles::Profile> profiles;
  FakeReader reader;
  std::unique_ptr<RunoutHelper> helper;
  std::shared_ptr<gh::mrdq::MrdqActionsLib> mrdq;
};

// Tool 1 could take over here, so the pause comes from the hot swap setting alone.
TEST_F(StateHandlerTest, WithoutHotswapTheJobPausesQuietly) {
  auto [actions, swapped] = helper->HandleRunout(lib.get(), reader);
  EXPECT_FALSE(swapped);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(Run(actions), (gh::recording::Events{"pause without log"}));
}

TEST_F(StateHandlerTest, HotswapHeatsTheOtherToolToTheCurrentTargetAndChangesToIt) {
  ASSERT_TRUE(store.SetHotswapState(true));
  const std::string from = HeaterSectionOf(printer_model, 0);
  const std::string to = HeaterSectionOf(printer_model, 1);
  // The two numbers differ so that a swap using the first one would show up as 210 instead of 215.
  printer->SetHeater(from, {210, 215.7});
  std::vector<std::optional<double>> recorded;
  std::vector<double> held;
  // Each call notes the recorded lift together with the lift held at that moment, so the two
  // vectors can be read pairwise. It must be set before Run, since the actions call it while they
  // play.
  lib->LiftRecorder = [&](std::optional<double> lift) {
    recorded.push_back(lift);
    held.push_back(lib->HeldLift);
  };
  auto [actions, swapped] = helper->HandleRunout(lib.get(), reader);
  ASSERT_TRUE(swapped);
  // One entry for each step of HotswapActions; the explanation that ActionsInsteadOfTool puts in
  // front is not part of this list.
  ASSERT_EQ(actions.size(), 12u);
  const auto events = Run(actions);
  ASSERT_TRUE(last) << last.error().Message();
  // The lift while the other tool heats is held and recorded once it stands; over the
  // other nozzle its height is unknown until the way back has brought the head down.
  EXPECT_EQ(recorded, (std::vector<std::optional<double>>{std::nullopt, 2, std::nullopt}));
  // The pairs are (none, 0), (2, 2) and (none, 2): in the last one the record is cleared while the
  // head is still held up by 2.
  EXPECT_EQ(held, (std::vector<double>{0, 2, 2}));
  EXPECT_EQ(lib->HeldLift, 0);
  EXPECT_EQ(store.GetCurrentTool(), 1);
  // The message counts nozzles from 1, so tool 1 appears as 2.
  EXPECT_EQ(Count(events, "state: Горячая замена: нагрев сопла 2"), 1u);
  // The replacement is heated to the truncated target, the given-up tool switched off.
  EXPECT_EQ(printer->Heater(to).Target, 215);
  EXPECT_EQ(printer->Heater(from).Target, 0);
  // The job's E is set again to where the tracker has it after the purge.
  const auto resets = Matching(events, "line: G92 E");
  ASSERT_FALSE(resets.empty());
  // Only the last reset is compared, so an earlier one during the swap would not disturb the
  // check.
  EXPECT_EQ(resets.back(), common::Sprintf("line: G92 E%f", lib->PositionTracker.GetAxisPosition('E')));
  EXPECT_EQ(Count(events, "pause"), 0u);
}

TEST_F(StateHandlerTest, HotswapFallsBackToThePauseWhenNoToolQualifies) {
  ASSERT_TRUE(store.SetHotswapState(true));
  struct Case {
    const char* name;
    EncoderData other;
    std::map<int, bool> clogged;
  };
  // Each case spoils one condition of tool 1. Tool 0 is skipped as the current one and no other
  // tool has a sensor reply, so nothing is left to choose.
  const Case cases[] = {
      {"the other sensor is disabled", Sensor(false, true), {}},
      {"the other tool is empty", Sensor(true, false), {}},
      {"the other tool is clogged", Sensor(true, true), {{1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader.data[1] = c.other;
    lib->CloggedTools = c.clogged;
    // The search is also called directly because several other failures end in the same pause; its
    // message shows that the lack of a tool is the reason.
    auto found = helper->findHotswapTool(0, reader, false, lib->CloggedTools);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), kNoHotswapTool);
    auto [actions, swapped] = helper->HandleRunout(lib.get(), reader);
    EXPECT_FALSE(swapped);
    EXPECT_EQ(Run(actions), (gh::recording::Events{"pause without log"}));
  }
  // A tool marked false is no clogged tool.
  reader.data[1] = Sensor(true, true);
  EXPECT_EQ(helper->findHotswapTool(0, reader, false, {{1, false}}), 1);
}

TEST_F(StateHandlerTest, AMissingHeaterStatePausesInsteadOfHeatingToAGuess) {
  ASSERT_TRUE(store.SetHotswapState(true));
  // Tool 1 still qualifies, so the pause can come only from the failed heater read.
  printer->FailHeaters(common::Error("no state"));
  auto [actions, swapped] = helper->HandleRunout(lib.get(), reader);
  EXPECT_FALSE(swapped);
  EXPECT_EQ(actions.size(), 1u);
}

TEST_F(StateHandlerTest, SlicerJobsNeedOneNozzleJobsAndTheSameMaterial) {
  ASSERT_TRUE(store.SetHotswapState(true));
  // Equal GUIDs let the first four cases depend on the nozzle value alone; the last case keeps a
  // one-nozzle job and changes the material.
  profiles = {{0, WithGuid("pla")}, {1, WithGuid("pla")}};
  struct Case {
    const char* name;
    int active_nozzles;
    std::string other_guid;
    bool swapped;
  };
  const Case cases[] = {
      {"a job on both nozzles (1)", 1, "pla", false},
      {"a job on both nozzles (2)", 2, "pla", false},
      {"a one-nozzle job (3)", 3, "pla", true},
      {"a one-nozzle job (4)", 4, "pla", true},
      {"another material", 3, "petg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mrdq->ActiveNozzles = c.active_nozzles;
    profiles[1] = WithGuid(c.other_guid);
    auto [actions, swapped] = helper->HandleRunoutMrdq(mrdq.get(), reader);
    EXPECT_EQ(swapped, c.swapped);
    // The lists are only counted, not played: twelve steps for a swap, one for the pause.
    EXPECT_EQ(actions.size(), c.swapped ? 12u : 1u);
  }
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback::filament

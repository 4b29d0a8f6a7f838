// Pause, resume, print start and end, played through the parser.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/parser_fixture.h"

namespace varnod::modules::gcode_handling {
namespace {

using recording::Events;

// Gives the position of the first event equal to the whole string, or -1 when there is none. As -1
// sorts before every real position, an order check needs one side known to be present: with a
// found at 3 and b missing, "b is before a" would hold.
std::ptrdiff_t IndexOf(const Events& events, const std::string& event) {
  const auto it = std::find(events.begin(), events.end(), event);
  return it == events.end() ? -1 : it - events.begin();
}

// Type 12: two tools, cleaners for both, a chamber of at most 80 °C, standby at
// (100, 190), services feed rate 10000.
class PauseResumeTest : public recording::ParserTest {
 protected:
  // The saved pause state belongs to the process, not to the fixture, so it is reset here;
  // otherwise a test would start with the tool, heaters and position an earlier one left.
  PauseResumeTest() : ParserTest(recording::JetSwitchPrinter(12)) { SavedPauseState().Set(PauseState{}); }
};

TEST_F(PauseResumeTest, OnPauseParksAndSavesWhatTheResumeNeeds) {
  // SavePauseState reads layer and tool from the storage, so they are seeded there and not in the
  // tracker.
  ASSERT_TRUE(store.SaveCurrentLayer(12));
  ASSERT_TRUE(store.SaveCurrentTool(1));
  lib->CloggedTools[1] = true;
  lib->PositionTracker.SetAxisPosition('X', 50);
  lib->PositionTracker.SetAxisPosition('Y', 60);
  lib->PositionTracker.SetAxisPosition('Z', 7.5);
  lib->PositionTracker.SetAxisPosition('E', 321);
  printer->SetHeater("extruder tool_1", {240, 245});
  printer->SetHeater("heater_bed", {88, 0});  // the manager's target is the user's
  ASSERT_TRUE(lib->TableHeatManager->SetTemperature(90));

  const Events parked = Play({"ON_PAUSE"});
  ASSERT_TRUE(last);
  // The 3 mm hop is relative, so it is wrapped in G91 and the job's modes G90 and M82; the park is
  // bracketed likewise. The second wait must come before the state is saved.
  EXPECT_EQ(Events(parked.begin(), parked.begin() + 11),
            (Events{"busy: true", "line: DRAV_WAIT_MOVES", "line: G91", "line: G0 Z3.000000 F600.000000", "line: G90",
                    "line: M82", "line: G90", "line: G0 X100.000000 Y190.000000 F10000.000000", "line: G90",
                    "line: M82", "line: DRAV_WAIT_MOVES"}));
  EXPECT_EQ(parked.back(), "busy: false");
  EXPECT_TRUE(lib->CloggedTools.empty());

  const PauseState saved = SavedPauseState().Get();
  EXPECT_EQ(saved.Layer, 12);
  EXPECT_EQ(saved.Tool, 1);
  ASSERT_TRUE(saved.HeatersDump);
  EXPECT_EQ(saved.HeatersDump->Heaters.at("extruder tool_1"), (services::HeaterData{240, 245}));
  // 88 is the temperature as reported; the reported target 0 was replaced by the 90 set through
  // the bed heat manager.
  EXPECT_EQ(saved.HeatersDump->Heaters.at("heater_bed"), (services::HeaterData{88, 90}));
  // The tracker is read after the park, yet holds the job's point and not the standby's (100,
  // 190): the hop and park moves must leave it untouched.
  EXPECT_EQ(saved.ResumeXYZ, (geometry::Point3D{50, 60, 7.5}));
  EXPECT_EQ(saved.ResumeE, 321);

  // For a speed-mode change the head waits beside the tool's cleaner.
  const Events at_cleaner = Play({"ON_PAUSE CLEANER=1"});
  // Tool 1 is still the stored tool, so this is the standby beside its cleaner. Park takes one
  // branch or the other, hence the check that the XY standby move is absent.
  EXPECT_NE(IndexOf(at_cleaner, "line: G1 X205.500000 Y15.000000 F10000.000000"), -1);
  EXPECT_EQ(IndexOf(at_cleaner, "line: G0 X100.000000 Y190.000000 F10000.000000"), -1);
}

TEST_F(PauseResumeTest, APauseBeforeZWasHomedOrWithoutHeatersSavesLess) {
  // With only X and Y homed, ForgetPositionUnlessZHomed drops the whole point, X and Y included.
  printer->SetObject("toolhead", {{"homed_axes", "xy"}, {"position", {0, 0, 0, 0}}});
  printer->FailHeaters(common::Error("state module down"));
  (void)Play({"ON_PAUSE"});
  // A failed heater query is only logged, so the pause itself still succeeds and leaves the dump
  // unset.
  ASSERT_TRUE(last);
  const PauseState saved = SavedPauseState().Get();
  EXPECT_FALSE(saved.HeatersDump);
  EXPECT_FALSE(saved.ResumeXYZ);

  // The resume then reheats nothing and makes no return move.
  const Events resumed = Play({"RESUME"});
  ASSERT_TRUE(last) << last.error().Message();
  // ReturnFromPark ends by sending the tracked feed rate, so this line would betray a return move.
  EXPECT_EQ(IndexOf(resumed, "line: G1 F0.000000"), -1);
  EXPECT_EQ(std::count_if(resumed.begin(), resumed.end(),
                          [](const std::string& e) { return e.rfind("line: SET_HEATER_TEMPERATURE", 0) == 0; }),
            0);
}

TEST_F(PauseResumeTest, TheResumeHeatsBedAndChamberFirstThenEveryToolAndReturns) {
  PauseState paused;
  paused.Tool = 0;
  // Each pair is the temperature, then the target; the resume uses only the target.
  paused.HeatersDump = services::HeatersData{{{"heater_bed", {60, 90}},
                                              {"heater_generic chamber", {40, 45}},
                                              {"extruder tool_0", {200, 215}},
                                              {"extruder tool_1", {30, 0}}}};
  paused.ResumeXYZ = geometry::Point3D{50, 60, 7.5};
  SavedPauseState().Set(paused);
  recording::PrinterState s = State();
  s.heat_rate = 0;  // the heaters stay where the pause left them
  // As nothing heats up here, tool 0 has to be at its target already, or the wait for 215 would
  // not be met.
  s.heaters["extruder tool_0"] = {215, 0};
  WithState(s);
  ASSERT_TRUE(store.SaveCurrentTool(0));
  lib->PositionTracker.SetAxisPosition('E', 12.5);
  lib->PositionTracker.SetAxisPosition('F', 1800);

  const Events got = Play({"RESUME"});
  ASSERT_TRUE(last) << last.error().Message();
  const auto bed = IndexOf(got, "bed: target now 90");
  const auto chamber = IndexOf(got, "line: SET_HEATER_TEMPERATURE HEATER=chamber TARGET=45");
  const auto tool0 = IndexOf(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=215");
  const auto tool1 = IndexOf(got, "line: SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=0");
  ASSERT_GE(bed, 0);
  // Both are sent while prepareResume is still building its group, before any of the group's
  // actions plays, so no event can fall between them.
  EXPECT_EQ(chamber, bed + 1);
  EXPECT_LT(chamber, tool0);
  // All tool targets are set in one pass and the waits are added in a second, so no tool's wait
  // delays another's heating.
  EXPECT_EQ(tool1, tool0 + 1);
  // The tool with the paused target 0 is set but not waited for: the one wait (of
  // tool 0, warm already) and the group's end clear the job's state.
  EXPECT_EQ(std::count(got.begin(), got.end(), "clear state"), 2);
  // The E position goes back, the purge over the cleaner, the return: XY, then Z, the
  // job's feed rate and modes.
  const auto reset = IndexOf(got, "line: G92 E12.5");
  // The purge pushes 2 mm from the restored E: 12.5 + 2 = 14.5.
  const auto purge = IndexOf(got, "line: G1 E14.500000 F120.000000");
  ASSERT_GE(reset, 0);
  EXPECT_GT(purge, reset);
  Events tail(got.end() - 5, got.end());
  for (std::string& e : tail) e = e.substr(0, e.find(" ("));  // without the moves' durations
  // No lift was saved, so Z goes down to 7.5 itself. The feed rate sent last is the job's 1800,
  // not the 10000 or 600 of the return moves.
  EXPECT_EQ(tail, (Events{"move: G0 X50.000000 Y60.000000 F10000.000000", "move: G0 Z7.500000 F600.000000",
                          "line: G1 F1800.000000", "line: G90", "line: M82"}));
}

TEST_F(PauseResumeTest, APendingSwapMovesTheResumeToTheOtherToolWithItsTarget) {
  // A stored inversion that differs from the applied one is pending, so the resume goes on with
  // tool (0 + 1) % 2 = 1.
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  lib->AppliedToolInversion = false;
  PauseState paused;
  paused.Tool = 0;
  paused.HeatersDump = services::HeatersData{{{"extruder tool_0", {210, 215}}, {"extruder tool_1", {30, 0}}}};
  SavedPauseState().Set(paused);
  const Events got = Play({"RESUME"});
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(lib->AppliedToolInversion);
  const PauseState now = SavedPauseState().Get();
  EXPECT_EQ(now.Tool, 1);
  // Only the targets change places: 215 moves to tool 1 and tool 0 gets 0, while the temperatures
  // 210 and 30 stay.
  EXPECT_EQ(now.HeatersDump->Heaters.at("extruder tool_0"), (services::HeaterData{210, 0}));
  EXPECT_EQ(now.HeatersDump->Heaters.at("extruder tool_1"), (services::HeaterData{30, 215}));
  // The new tool is activated because prepareResume reads the saved state when its action runs,
  // after the swap, and not when the action list is built.
  EXPECT_NE(IndexOf(got, "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\""), -1);
}

TEST_F(PauseResumeTest, AResumeToolThePrinterDoesNotHaveChangesNothing) {
  std::vector<std::string> hooks;
  // The hook is the resume's second action, so it shows whether playback went past the refusal in
  // the first.
  auto unhook = lib->CommandsHooks.ResumeOnStart.RegisterHook([&](ActionsLib* const&) -> common::Status {
    hooks.push_back("resume hook");
    return common::Ok();
  });
  PauseState paused;
  paused.Tool = 3;
  paused.HeatersDump = services::HeatersData{{{"extruder tool_0", {210, 215}}}};
  // With a swap pending, (3 + 1) % 2 would give the existing tool 0, so the saved tool has to be
  // checked before the swap is worked out. The message naming 3 and not 0 proves that order.
  for (bool swap : {false, true}) {
    SavedPauseState().Set(paused);
    ASSERT_TRUE(store.SetToolhead0InvertedState(swap));
    lib->AppliedToolInversion = false;
    EXPECT_TRUE(Play({"RESUME"}).empty()) << swap;
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Message(), "invalid resume tool 3") << swap;
    EXPECT_FALSE(lib->AppliedToolInversion);
    EXPECT_EQ(SavedPauseState().Get().Tool, 3);
    // A switch would have added an entry for the new tool to the dump.
    EXPECT_EQ(SavedPauseState().Get().HeatersDump->Heaters.size(), 1u);
  }
  EXPECT_TRUE(hooks.empty());
  // The hook holds a reference to the local list and must be gone before that list is.
  unhook();
}

TEST(SwitchResumeTool, ChecksBothToolsAndTheirPausedState) {
  const hwdata::Printer printer = recording::JetSwitchPrinter(12);
  struct Case {
    const char* name;
    int saved;
    bool dump_has_old;
    int to;
    std::string error;
  };
  // The error names the requested tool even when the saved one is out of range, as in the third
  // row. Asking for the same tool succeeds before the dump is looked at.
  const Case cases[] = {
      {"the same tool", 1, true, 1, ""},
      {"to the other", 0, true, 1, ""},
      {"saved tool unknown", 3, true, 1, "invalid resume tool 1"},
      {"target tool unknown", 0, true, -1, "invalid resume tool -1"},
      {"no paused state of the old tool", 0, false, 1, "missing paused heater state for tool 0"},
  };
  for (const Case& c : cases) {
    PauseState paused;
    paused.Tool = c.saved;
    // The dump is present even when empty: without one, the switch would skip the heater check and
    // succeed.
    paused.HeatersDump = services::HeatersData{};
    if (c.dump_has_old) paused.HeatersDump->Heaters["extruder tool_" + std::to_string(c.saved)] = {200, 210};
    SavedPauseState().Set(paused);
    const common::Status got = commands::SwitchResumeTool(c.to, printer);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error) << c.name;
    // A refused switch returns before the tool is assigned, so the saved one stays.
    EXPECT_EQ(SavedPauseState().Get().Tool, c.error.empty() ? c.to : c.saved) << c.name;
  }
}

TEST_F(PauseResumeTest, PausePrintStartAndEnd) {
  EXPECT_EQ(Play({"PAUSE"}), Events{"pause"});
  EXPECT_EQ(Play({"M600"}), Events{"pause"});
  // Called directly, since the PAUSE handler asks for the logged kind.
  EXPECT_EQ(Run(commands::pause(lib.get(), true)), Events{"pause without log"});
  // Without player controls the pause is logged and still reports success.
  lib->GCodePlayerControls = nullptr;
  EXPECT_TRUE(Play({"M1"}).empty());
  EXPECT_TRUE(last);

  // Only recirculation is stored; intake falls back to 0.
  ASSERT_TRUE(store.SetGCcodeChamberRecirculation(0.6));
  ExpectLines({{"DRAVSERVER_ON_PRINT_START",
                {"line: SET_FAN_SPEED FAN=recirculation SPEED=0.600000", "line: SET_FAN_SPEED FAN=intake SPEED=0.000000"}}});
  const Events end = Play({"M2"});
  ASSERT_TRUE(last);
  // The heaters go off before the wait for the job's last moves, while the fans stop only once the
  // head has parked.
  EXPECT_EQ(Events(end.begin(), end.begin() + 13),
            (Events{"bed: target 0", "line: TURN_OFF_HEATERS", "line: DRAV_WAIT_MOVES", "line: G91",
                    "line: G0 Z3.000000 F600.000000", "line: G90", "line: M82", "line: G90",
                    "line: G0 X100.000000 Y190.000000 F10000.000000", "line: G90", "line: M82",
                    "line: DRAV_WAIT_MOVES", "line: SET_FAN_SPEED FAN=recirculation SPEED=0"}));
  EXPECT_EQ(end[13], "line: SET_FAN_SPEED FAN=intake SPEED=0");
  EXPECT_EQ(end[14], "line: M106 S0");
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

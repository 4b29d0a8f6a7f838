#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/helpers/filament_control_helper/testing/recording_fc_helper.h"

namespace varnod::modules::gcode_handling {
namespace {

using namespace std::chrono_literals;
using filament_control_helper::EncoderData;
using recording::Events;
using recording::Concat;

// The switch of tool 1 on the jet-switch head without a record, after its first lines.
const Events kSwitchTail = {"line: DRAV_WAIT_MOVES", "sleep: 750 ms", "line: SET_PIN PIN=TH0_PWR VALUE=1",
                            "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\""};

Events SwitchHead(int tool, const char* distance) {
  return {common::Sprintf("line: SET_PIN PIN=TH0_SW VALUE=%d", tool), "line: SET_PIN PIN=TH0_PWR VALUE=0",
          common::Sprintf("line: SYNC_EXTRUDER_MOTION EXTRUDER=shared_extruder_stepper MOTION_QUEUE=\"extruder tool_%d\"",
                          tool),
          common::Sprintf("line: SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared_extruder_stepper DISTANCE=%s", distance)};
}

// Type 12: a jet-switch head with inverted extrusion (it reports -24.5), magnetic
// encoders on both tools, tool 1 at the default offset -9.8 in X.
class ToolChangeTest : public recording::LibTest {
 protected:
  ToolChangeTest() : LibTest(recording::JetSwitchPrinter(12)) {
    lib->FcHelpers = [this](const hwdata::Printer&, std::shared_ptr<zelto_gcode_queue::GCodeQueue>) {
      return helpers.NewHelper();
    };
  }
  void Calibrate(double tool0, double tool1) {
    ASSERT_TRUE(store.SetEncoderCalibraton(0, tool0));
    ASSERT_TRUE(store.SetEncoderCalibraton(1, tool1));
  }
  NextExtrudePosition Record(double x, double y, double feed, bool while_switching) {
    auto r = std::make_shared<NextExtrudePositionData>();
    r->NextCoord = {x, y};
    r->TravelFeedrate = feed;
    r->TravelWhileSwitching = while_switching;
    return r;
  }

  filament_control_helper::RecordingFcHelpers helpers;
};

TEST_F(ToolChangeTest, ASwitchSetsThePinsBindsTheStepperAndRecordsTheTool) {
  // The rotation distance is negative for tool 1 and positive for tool 0, whatever the
  // head reports.
  EXPECT_EQ(Run(lib->ToolChange(1, nullptr)), Concat({SwitchHead(1, "-24.500000"), kSwitchTail}));
  ASSERT_TRUE(last);
  EXPECT_EQ(store.GetCurrentTool(), 1);
  const Events back = Run(lib->ToolChange(0, nullptr));
  EXPECT_EQ(Events(back.begin(), back.begin() + 4), SwitchHead(0, "24.500000"));
  EXPECT_EQ(store.GetCurrentTool(), 0);
  // The same tool again: the whole sequence still runs, with no wait and no pops.
  Calibrate(1, 1);
  EXPECT_EQ(Run(lib->ToolChange(0, nullptr)).size(), 8u);
  EXPECT_TRUE(helpers.Calls().empty());
}

TEST_F(ToolChangeTest, AToolTheHeadDoesNotHaveFailsBeforeAnythingIsSent) {
  ASSERT_TRUE(store.SaveCurrentTool(1));
  for (int tool : {2, -1}) {
    EXPECT_TRUE(Run(lib->ToolChange(tool, nullptr)).empty());
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Message(), common::Sprintf("there is no tool with id %d", tool));
  }
  EXPECT_EQ(store.GetCurrentTool(), 1);
}

TEST_F(ToolChangeTest, AHeadThatIsNoJetSwitchChangesNothing) {
  printer_model = recording::SimplePrinter();
  MakeLib(true);
  EXPECT_TRUE(Run(lib->ToolChange(0, nullptr)).empty());
  EXPECT_TRUE(last);
  EXPECT_FALSE(store.GetDump().contains("current_tool"));
}

TEST_F(ToolChangeTest, ARecordSendsTheHeadTowardTheNextPosition) {
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {0, 0, 0, 0}}});
  struct Case {
    const char* name;
    double x, feed;
    bool while_switching;
    Events travel;  // from the rotation distance on
  };
  // Tool 1's offset (-9.8) moves the target; the head stands at 0, 0.
  const Case cases[] = {
      {"before the switch", 50, 6000, false, {}},
      {"12 mm away: half the settling time", 21.8, 0, true, {"line: G0 X12.000000 Y0.000000 F1920.000000"}},
      {"300 mm away: capped", 309.8, 0, true, {"line: G0 X300.000000 Y0.000000 F30000.000000"}},
      {"already there: services feed rate", 9.8, 0, true, {"line: G0 X0.000000 Y0.000000 F10000.000000"}},
      {"the move's own feed rate", 21.8, 4200, true, {"line: G0 X12.000000 Y0.000000 F4200.000000"}},
  };
  for (const Case& c : cases) {
    auto record = Record(c.x, 0, c.feed, c.while_switching);
    const Events got = Run(lib->ToolChange(1, record));
    if (!c.while_switching) {
      EXPECT_EQ(got, Concat({{"line: G0 X40.200000 Y0.000000 F6000.000000", "line: DRAV_WAIT_MOVES"},
                             SwitchHead(1, "-24.500000"), kSwitchTail}))
          << c.name;
      continue;
    }
    EXPECT_EQ(got, Concat({SwitchHead(1, "-24.500000"), c.travel,
                           {"sleep: 750 ms", "line: SET_PIN PIN=TH0_PWR VALUE=1",
                            "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\""}}))
        << c.name;
    // The record now holds the machine target.
    EXPECT_DOUBLE_EQ(record->NextCoord.X, c.x - 9.8) << c.name;
  }
  // Without a readable position the record's feed rate stands, 0 included.
  printer->SetObject("toolhead", common::Json::object());
  const Events got = Run(lib->ToolChange(1, Record(21.8, 0, 0, true)));
  EXPECT_EQ(got[4], "line: G0 X12.000000 Y0.000000 F0.000000");
}

TEST_F(ToolChangeTest, OnlyTheRestOfTheSettlingTimeIsSleptAfterTheTravel) {
  struct Case {
    std::chrono::milliseconds travel;
    Events sleep;
  };
  const Case cases[] = {{200ms, {"sleep: 550 ms"}}, {749ms, {"sleep: 1 ms"}}, {750ms, {}}, {2s, {}}};
  for (const Case& c : cases) {
    std::deque<common::Clock::WallTime> times = {clock.WallNow(), clock.WallNow() + c.travel};
    lib->Now = [&times] {
      const common::Clock::WallTime t = times.front();
      if (times.size() > 1) times.pop_front();
      return t;
    };
    const Events got = Run(lib->ToolChange(1, Record(21.8, 0, 0, true)));
    EXPECT_EQ(Events(got.begin() + 5, got.end() - 2), c.sleep) << c.travel.count();
  }
}

TEST_F(ToolChangeTest, TheIncomingEncoderMeasuresTheCompensation) {
  Calibrate(0.5, 0.5);
  helpers.SetData(1, EncoderData{1, {12, 2}, 0, {}, true, false, true});
  lib->PositionTracker.SetRelative('E', true);
  lib->PositionTracker.SetAxisPosition('E', 3);
  lib->PositionTracker.SetAxisPosition('F', 1800);
  const Events got = Run(lib->ToolChange(1, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  // The wait goes first, then the switch, then (12 - 2) * 0.5 mm and the job's state.
  EXPECT_EQ(got.front(), "line: DRAV_WAIT_MOVES");
  EXPECT_EQ(Events(got.end() - 6, got.end()),
            (Events{"line: M83", "line: G1 E5.000000 F120", "line: G92 E3.000000", "line: G90", "line: M83",
                    "line: G1 F1800.000000"}));
  EXPECT_EQ(helpers.Calls(), (std::vector<std::string>{"pop 0", "pop 1", "close"}));
  EXPECT_EQ(store.GetCurrentTool(), 1);
}

TEST_F(ToolChangeTest, TheCompensationIsSkippedUnlessItCanBeMeasured) {
  struct Case {
    const char* name;
    double calibration0, calibration1;
    std::array<double, 2> travel;
    bool time_calculator;
    bool pops;
  };
  // One tool without any stored calibration disables it.
  ASSERT_TRUE(store.SetEncoderCalibraton(1, 0.5));
  EXPECT_EQ(Run(lib->ToolChange(1, nullptr)).front(), "line: SET_PIN PIN=TH0_SW VALUE=1");
  EXPECT_TRUE(helpers.Calls().empty());
  const Case cases[] = {
      {"tool 0 at 0", 0, 0.5, {12, 2}, false, false},
      {"print-time estimation", 0.5, 0.5, {12, 2}, true, false},
      {"more forward than backward", 0.5, 0.5, {2, 12}, false, true},
      {"a non-finite length", 0.5, 0.5, {std::numeric_limits<double>::quiet_NaN(), 2}, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store.SaveCurrentTool(0));
    Calibrate(c.calibration0, c.calibration1);
    helpers.SetData(1, EncoderData{1, c.travel, 0, {}, true, false, true});
    lib->TimeCalculator = c.time_calculator;
    const std::size_t calls = helpers.Calls().size();
    const Events got = Run(lib->ToolChange(1, nullptr));
    ASSERT_TRUE(last) << c.name;
    // The switch alone, ending with the extruder's activation.
    EXPECT_EQ(got.back(), "line: ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\"") << c.name;
    EXPECT_EQ(got.front() == "line: DRAV_WAIT_MOVES", c.pops) << c.name;
    EXPECT_EQ(helpers.Calls().size() > calls, c.pops) << c.name;
  }
}

TEST_F(ToolChangeTest, AFailedPopStopsTheChangeAfterTheWait) {
  Calibrate(0.5, 0.5);
  helpers.FailPop(0, common::Error("[fch] !fc_section (no result)"));
  EXPECT_EQ(Run(lib->ToolChange(1, nullptr)), Events{"line: DRAV_WAIT_MOVES"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "cannot pop filament data for tool 0: [fch] !fc_section (no result)");
  EXPECT_EQ(store.GetCurrentTool(), 0);

  // The wait itself failing is the result, and nothing is popped.
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "DRAV_WAIT_MOVES") return common::Error("host busy");
    return std::nullopt;
  });
  const std::size_t calls = helpers.Calls().size();
  EXPECT_EQ(Run(lib->ToolChange(1, nullptr)), Events{"line: DRAV_WAIT_MOVES"});
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "host busy");
  EXPECT_EQ(helpers.Calls().size(), calls);
}

TEST_F(ToolChangeTest, TheRealHelperPopsThroughTheLibrarysQueue) {
  MakeLib(true);  // the library's own helper factory
  Calibrate(2, 2);
  printer->AddReplies("dravik_magnetic_filament_sensor enc_e1/pop",
                      {{{"result", {{"encoder_travel", {3.5, 1}}, {"extruder_travel", {0, 0}}}}}});
  const Events got = Run(lib->ToolChange(1, nullptr));
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(Events(got.begin(), got.begin() + 3),
            (Events{"line: DRAV_WAIT_MOVES", R"(payload: {"method":"dravik_magnetic_filament_sensor enc_e0/pop"})",
                    R"(payload: {"method":"dravik_magnetic_filament_sensor enc_e1/pop"})"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "line: G1 E5.000000 F120"), got.end());
}

TEST_F(ToolChangeTest, CompensationRestoresTheJobStateWhateverFails) {
  lib->PositionTracker.SetAxisPosition('E', 7);
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "M83" || line == "G90") return common::Error(std::string(line) + " refused");
    return std::nullopt;
  });
  const Events got = Run([this] { return lib->compensateToolchangeFilament(2); });
  // No extrusion after the failed mode line; the E reset and the mode are still sent,
  // the E mode only after a mode line that went through.
  EXPECT_EQ(got, (Events{"line: M83", "line: G92 E7.000000", "line: G90"}));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "M83 refused\nG90 refused");
  EXPECT_TRUE(Run([this] { return lib->compensateToolchangeFilament(0); }).empty());
}

TEST_F(ToolChangeTest, ToolInversionIsPendingOnlyOnOneTwoToolJetSwitchHead) {
  EXPECT_FALSE(lib->IsToolInversionPending()) << "unset";
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  EXPECT_TRUE(lib->IsToolInversionPending());
  lib->AppliedToolInversion = true;
  EXPECT_FALSE(lib->IsToolInversionPending());
  for (hwdata::Printer other : {recording::JetSwitchPrinter(17), recording::SimplePrinter()}) {
    lib = NewActionsLibWith(other, printer->Controls(), printer->Services(&store, &clock));
    lib->AppliedToolInversion = false;
    EXPECT_FALSE(lib->IsToolInversionPending()) << other.Type;
  }
}

TEST_F(ToolChangeTest, ReachTemperatureHeatsOnlyWhenClearlyBelowTheTarget) {
  printer->SetHeater("extruder tool_1", {195, 200});
  EXPECT_TRUE(Run(lib->ReachTemperature(1, 200)).empty());
  ASSERT_TRUE(last);
  printer->SetHeater("extruder tool_1", {194, 200});
  const Events got = Run(lib->ReachTemperature(1, 200));
  ASSERT_TRUE(last);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "state: Нагрев сопла 2");
  EXPECT_EQ(got[1], "sleep: 1000 ms") << "the heater already has its target";
  // A tool out of range, unreadable heaters or a heater the host does not report: nothing.
  EXPECT_TRUE(Run(lib->ReachTemperature(2, 200)).empty());
  printer->FailHeaters(common::Error("down"));
  EXPECT_TRUE(Run(lib->ReachTemperature(1, 200)).empty());
  EXPECT_TRUE(last);
}

// The look-ahead reads a fork of the job's reading in the real line streamer.
class LookAheadTest : public ToolChangeTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lookahead-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    streamer_ = recording::StartLineStreamer(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Opens `job` and reads up to and including its first line, the tool change.
  void Job(const std::string& job) {
    const std::string path = dir_ + "/job" + std::to_string(++jobs_) + ".gcode";
    std::ofstream(path) << job;
    auto reading = lib->FsStreamer.OpenFile(path);
    ASSERT_TRUE(reading);
    ASSERT_TRUE(lib->FsStreamer.PopNextLine(*reading));
    lib->ReadingID = reading->ID;
  }

  std::string dir_;
  int jobs_ = 0;
  std::shared_ptr<fs_streamer::FsStreamer> streamer_;
};

TEST_F(LookAheadTest, FindsTheFirstXYMoveWithinTenLines) {
  lib->PositionTracker.SetAxisPosition('X', 40);
  lib->PositionTracker.SetAxisPosition('Y', 55);
  struct Case {
    const char* name;
    std::string after;  // the lines after the tool change
    std::optional<NextExtrudePositionData> want;
  };
  const std::string eight_others = "M106 S0\nG1 Z0.3\nG1 E2 F300\nG1 F6000\nG92 E0\nG4 P10\n; note\nM107\n";
  const Case cases[] = {
      {"both axes", "G1 Z0.3\nM106 S255\nG0 X10 Y20 F3000\n", NextExtrudePositionData{{10, 20}, 3000, true}},
      {"only X: Y stays", "G1 X12.5 E0.2\n", NextExtrudePositionData{{12.5, 55}, 0, true}},
      {"only Y: X stays", "G1 Y3\n", NextExtrudePositionData{{40, 3}, 0, true}},
      {"tenth line", eight_others + "G2 X1 Y1 I1\nG1 X1 Y2\n", NextExtrudePositionData{{1, 2}, 0, true}},
      {"eleventh line", eight_others + "G2 X1 Y1 I1\nM400\nG1 X1 Y2\n", std::nullopt},
      {"end of the job", "G1 Z5\n", std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Job("T1\n" + c.after));
    const NextExtrudePosition got = lib->FindNextExtrudePosition();
    ASSERT_EQ(got != nullptr, c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->NextCoord, c.want->NextCoord) << c.name;
    EXPECT_EQ(got->TravelFeedrate, c.want->TravelFeedrate) << c.name;
    EXPECT_TRUE(got->TravelWhileSwitching) << c.name;
  }
  // The job's own reading is where it was: its next line is the one after the change.
  auto fork = lib->FsStreamer.ForkReading(lib->ReadingID);
  ASSERT_TRUE(fork);
  EXPECT_EQ(*lib->FsStreamer.PopNextLine(*fork), "G1 Z5");
}

// A job in relative coordinates goes on from where the head stands: a travel to the next
// move's end would make that move twice, one to its raw value would cross the bed. The
// switch's travel stays over the job's position, shifted by the new tool's offset, and
// goes out absolute with the job's modes after it.
TEST_F(LookAheadTest, InARelativeJobTheHeadStaysOverTheJobsPosition) {
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {100, 0, 0, 0}}});
  lib->PositionTracker.SetAxisPosition('X', 100);
  for (const char axis : {'X', 'Y', 'Z'}) lib->PositionTracker.SetRelative(axis, true);
  ASSERT_NO_FATAL_FAILURE(Job("T1\nG1 X5 F1200\n"));
  const NextExtrudePosition got = lib->FindNextExtrudePosition();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->NextCoord, (geometry::Point2D{100, 0}));
  EXPECT_EQ(got->TravelFeedrate, 0);
  EXPECT_TRUE(got->TravelWhileSwitching);
  const Events switched = Run(lib->ToolChange(1, got));
  ASSERT_GE(switched.size(), 8u);
  // 9.8 mm in half the settling time.
  EXPECT_EQ(Events(switched.begin() + 4, switched.begin() + 8),
            (Events{"line: G90", "line: G0 X90.200000 Y0.000000 F1568.000000", "line: G91", "line: M82"}));
  // A record made for a machine point (the cleaner's) goes there also before the switch.
  const Events before = Run(lib->ToolChange(0, Record(50, 10, 6000, false)));
  EXPECT_EQ(Events(before.begin(), before.begin() + 5),
            (Events{"line: G90", "line: G0 X50.000000 Y10.000000 F6000.000000", "line: G91", "line: M82",
                    "line: DRAV_WAIT_MOVES"}));
}

TEST_F(LookAheadTest, NoReadingGivesNoRecord) {
  lib->ReadingID = "";
  EXPECT_EQ(lib->FindNextExtrudePosition(), nullptr);
  lib->ReadingID = "unknown";
  EXPECT_EQ(lib->FindNextExtrudePosition(), nullptr);
}

TEST(ToolchangeFilamentDelta, OnlyAPositiveFiniteLength) {
  struct Case {
    double a, b, c, want;
  };
  const Case cases[] = {{12, 2, 0.5, 5},
                        {2, 12, 0.5, 0},
                        {12, 2, -1, 0},
                        {std::numeric_limits<double>::infinity(), 0, 1, 0},
                        {1, 1, std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(toolchangeFilamentDelta(c.a, c.b, c.c), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace varnod::modules::gcode_handling

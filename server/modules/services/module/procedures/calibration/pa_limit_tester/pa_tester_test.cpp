// The pressure-advance tester driven through its pages on the recording printer: the
// sample requests batch by batch, the lines of the pattern, the sample files in the
// server's own temporary folder, and the early ends (each with its cleanup).
#include "server/modules/services/module/procedures/calibration/pa_limit_tester/pa_tester.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::pa_limit_tester {
namespace {

namespace fs = std::filesystem;
using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;

using commands::testing::InstantHeaters;

// The one-tool load-cell printer (type 15, load cell "lc1") with the given print volume.
hwdata::Printer LoadCellPrinter(double max_x = 200, double max_y = 200) {
  hwdata::Printer p = gcode_handling::recording::JetSwitchPrinter(15);
  p.PrintVolume.MaxX = max_x;
  p.PrintVolume.MaxY = max_y;
  return p;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Containing(const Events& events, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.find(part) != std::string::npos) out.push_back(e);
  }
  return out;
}

// What the homing's load-cell calibration reads (type 15: the turns 25 and 20 mm in +Y
// from tool 0's cleaner at (-26.02, 101.65)): a shaking with a clear turn, then the
// resting noise.
common::Json Sample(double t, double value, double x, double y) {
  return {{"timestamp", t}, {"value", value}, {"toolhead_position", {x, y, 2, 0}}};
}
std::vector<common::Json> HomingCalibration() {
  constexpr double kX = -26.02, kAY = 126.65, kBY = 121.65;
  return {{{"result", {Sample(1, 0, kX, kAY), Sample(2, 100, kX, kBY), Sample(3, 0, kX, kAY + 0.1)}}},
          {{"result", {Sample(5, 1, 0, 0), Sample(6, 3, 0, 0)}}}};
}

common::Json EmptyBatch() {
  common::Json j = common::Json::object();
  j["result"] = common::Json::array();
  return j;
}

class PATesterTest : public StepsTest {
 protected:
  explicit PATesterTest(hwdata::Printer model = LoadCellPrinter()) : StepsTest(std::move(model)) {
    Idle();
    Homed("xyz");
    lib->HWInteractionAPI = std::make_shared<InstantHeaters>(lib->HWInteractionAPI);
    // The bed's target goes to the bed heat manager; the bed stands at the test job's
    // first-layer bed temperature already.
    printer->SetHeater("heater_bed", {85, 85});
    // A printer without a sensor on tool 0 has none to name.
    if (const auto control = printer_model.GetFilamentControlForTool(0).first) sensor_ = control->SectionName;
  }
  fs::path Folder() const { return fs::path(files_.env().Storage.TempPath) / "services"; }
  PATester Tester() { return PATester(files_.env()); }

  // Runs the tester from its start page with "continue"; the run's failure text.
  std::string RunThrough(PATester& tester) {
    ProcedureRun run(tester, L());
    const FullForm start = run.NextForm();
    EXPECT_EQ(start.layout.title, kTitle);
    EXPECT_EQ(start.layout.description, "Тестирование алгоритма автоматической подборки ОД");
    EXPECT_EQ(ButtonIds(start), (std::vector<std::string>{"cancel", "continue"}));
    run.Press(start, "continue");
    return run.Finish();
  }

  std::string sensor_;
};

TEST(PAPattern, AdvanceExtrusionAndPlacement) {
  EXPECT_EQ(LineAdvance(0), 0);
  EXPECT_EQ(LineAdvance(1), 0);
  EXPECT_NEAR(LineAdvance(2), 0.2 / 39, 1e-12);
  EXPECT_NEAR(LineAdvance(40), 0.2, 1e-12);
  EXPECT_NEAR(SegmentExtrusion(100), 0.66521, 1e-5);
  EXPECT_DOUBLE_EQ(SegmentExtrusion(0), SegmentExtrusion(100));
  EXPECT_DOUBLE_EQ(SegmentExtrusion(-5), SegmentExtrusion(100));
  EXPECT_NEAR(SegmentExtrusion(50), SegmentExtrusion(100) / 2, 1e-12);
  const Pattern p = CentredPattern(200, 200);
  EXPECT_NEAR(p.width, 98.995, 1e-3);
  EXPECT_NEAR(p.height, 98.995, 1e-3);
  EXPECT_NEAR(p.x0, 107.07, 0.01);
  EXPECT_NEAR(p.y0, 50.50, 0.01);
}

TEST_F(PATesterTest, ACompleteRunCollectsElevenBatchesAndWritesBothFiles) {
  // One sample per batch from each stream, numbered, so the files show their order.
  std::vector<common::Json> cells, encoders;
  for (int b = 0; b < 11; ++b) {
    cells.push_back({{"result", {{{"lc", b}}}}});
    encoders.push_back({{"result", {{{"enc", b}}, {{"enc", b}}}}});
  }
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  printer->AddReplies("load_cell/end_sample_collection", cells);
  printer->AddReplies(sensor_ + "/end_sample_collection", encoders);
  PATester tester = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(tester), "");
  // From the tester's own limits on (the homing collects load-cell samples too).
  const Events all = printer->Events();
  const auto from = std::find(all.begin(), all.end(), "line: SET_VELOCITY_LIMIT ACCEL=1000.000000");
  ASSERT_NE(from, all.end());
  const Events events(from, all.end());

  // Each batch opens the sensor, then the load cell, and closes them the other way round.
  const std::string start_enc = "payload: {\"method\":\"" + sensor_ + "/start_sample_collection\"}";
  const std::string start_lc =
      R"(payload: {"method":"load_cell/start_sample_collection","params":{"load_cell":"lc1"}})";
  const std::string stop_lc = R"(payload: {"method":"load_cell/end_sample_collection","params":{"load_cell":"lc1"}})";
  const std::string stop_enc = "payload: {\"method\":\"" + sensor_ + "/end_sample_collection\"}";
  std::vector<std::string> wanted;
  for (int b = 0; b < 11; ++b) wanted.insert(wanted.end(), {start_enc, start_lc, stop_lc, stop_enc});
  EXPECT_EQ(Containing(events, "payload:"), wanted);
  // Batches of four lines: the first stop follows line 3's moves, the last one line 40's.
  EXPECT_EQ(Containing(Events(events.begin(), std::find(events.begin(), events.end(), stop_lc)), "G92 E0").size(), 4u);

  // The 41 test lines' advances, then the profile's own put back over the last (0.2
  // used to stay in force for the next print).
  const auto advances = Containing(events, "SET_PRESSURE_ADVANCE");
  ASSERT_EQ(advances.size(), 41u + 1);
  EXPECT_EQ(advances[41], "line: SET_PRESSURE_ADVANCE ADVANCE=0.040000 EXTRUDER=shared_extruder_stepper")
      << "the tool profile's 0.04";
  EXPECT_EQ(advances[0], "line: SET_PRESSURE_ADVANCE ADVANCE=0.000000 EXTRUDER=shared_extruder_stepper");
  EXPECT_EQ(advances[1], advances[0]);
  EXPECT_EQ(advances[2], "line: SET_PRESSURE_ADVANCE ADVANCE=0.005128 EXTRUDER=shared_extruder_stepper");
  EXPECT_EQ(advances[40], "line: SET_PRESSURE_ADVANCE ADVANCE=0.200000 EXTRUDER=shared_extruder_stepper");

  // Line 0 runs dry from (107.07, 50.50); line 1 extrudes; line 40 starts at (50.50, 107.07).
  const std::vector<std::string> wanted_moves = {
      "line: G0 X107.071068 Y50.502525 F10000.000000",  // the approach, before the limits
      "line: G1 X121.213203 Y64.644661 F2400.000000",
      "line: G1 X135.355339 Y78.786797 F6000.000000",
      "line: G1 X149.497475 Y92.928932 F2400.000000",
      "line: G0 X105.656854 Y51.916739 F10000.000000",
      "line: G1 X119.798990 Y66.058875 F2400.000000 E0.651899",
  };
  const auto line0 = std::find(all.begin(), all.end(), wanted_moves[0]);
  ASSERT_NE(line0, all.end());
  const Events moves = Containing(Events(line0, all.end()), "line: G");
  const std::vector<std::string> first_moves = {moves[0], moves[1], moves[2], moves[3], moves[4], moves[5], moves[6]};
  EXPECT_EQ(first_moves, (std::vector<std::string>{wanted_moves[0], "line: G0 Z0.200000 F600.000000", "line: G92 E0",
                                                   wanted_moves[1], wanted_moves[2], wanted_moves[3], wanted_moves[4]}))
      << "the approach and line 0";
  EXPECT_NE(std::find(events.begin(), events.end(), "line: G0 X50.502525 Y107.071068 F10000.000000"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), wanted_moves[5]), events.end());

  // After the last stop: the preheat restored, the closing wait, the speed mode, the heaters off.
  const auto last_stop = std::find(events.rbegin(), events.rend(), stop_enc).base();
  const Events tail(last_stop, events.end());
  const auto at = [&](const std::string& e) { return std::find(tail.begin(), tail.end(), e) - tail.begin(); };
  EXPECT_LT(at("line: TURN_OFF_HEATERS"), at("sleep: 1000 ms"));
  EXPECT_LT(at("sleep: 1000 ms"), at("line: SET_VELOCITY_LIMIT ACCEL=2000.000000"));
  EXPECT_LT(at("line: SET_VELOCITY_LIMIT ACCEL=2000.000000"), at("line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"));
  EXPECT_LT(at("line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0"), static_cast<long>(tail.size()));

  const std::string lc = ReadFile(Folder() / kLoadCellFile);
  const std::string enc = ReadFile(Folder() / kEncoderFile);
  const common::Json lc_json = common::Json::parse(lc);
  const common::Json enc_json = common::Json::parse(enc);
  ASSERT_EQ(lc_json.size(), 11u);
  ASSERT_EQ(enc_json.size(), 22u);
  for (int b = 0; b < 11; ++b) {
    EXPECT_EQ(lc_json[b]["lc"], b);
    EXPECT_EQ(enc_json[2 * b + 1]["enc"], b);
  }
  struct stat st{};
  ASSERT_EQ(::stat((Folder() / kLoadCellFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}


TEST_F(PATesterTest, ALinkPlantedAtASampleFileIsReplacedNotWrittenThrough) {
  // Someone else's file, and a link to it where the samples go.
  const fs::path victim = fs::path(files_.env().Storage.TempPath) / "victim";
  { std::ofstream(victim) << "keep"; }
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(victim, Folder() / kLoadCellFile);
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  printer->AddReplies(sensor_ + "/end_sample_collection", std::vector<common::Json>(11, EmptyBatch()));
  PATester tester = Tester();
  ASSERT_EQ(RunThrough(tester), "");
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(Folder() / kLoadCellFile));
  EXPECT_EQ(ReadFile(Folder() / kLoadCellFile), "[]");
  EXPECT_EQ(ReadFile(Folder() / kEncoderFile), "[]");
}

TEST_F(PATesterTest, AResultThatIsNoListEndsTheRunWithoutFilesAndStopsTheOtherCollection) {
  // The second batch's load-cell stop answers without a list: the sensor, still
  // collecting, is stopped on the way out and the speed mode comes back.
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  common::Json not_a_list = common::Json::object();
  not_a_list["result"] = common::Json::object();
  printer->AddReplies("load_cell/end_sample_collection", {EmptyBatch(), not_a_list});
  printer->AddReplies(sensor_ + "/end_sample_collection", {EmptyBatch(), EmptyBatch()});
  PATester tester = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(tester), "");
  const Events all = printer->Events();
  const auto from = std::find(all.begin(), all.end(), "line: SET_VELOCITY_LIMIT ACCEL=1000.000000");
  ASSERT_NE(from, all.end());
  const Events events(from, all.end());
  EXPECT_EQ(Containing(events, "SET_PRESSURE_ADVANCE").size(), 8u + 1) << "eight lines, then the profile's";
  const auto stops = Containing(events, "end_sample_collection");
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_EQ(stops[3], "payload: {\"method\":\"" + sensor_ + "/end_sample_collection\"}");
  EXPECT_EQ(Containing(events, "SET_VELOCITY_LIMIT ACCEL=2000.000000").size(), 1u);
  EXPECT_EQ(Containing(events, "TURN_OFF_HEATERS").size(), 0u);
  EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile));
  EXPECT_FALSE(fs::exists(Folder() / kEncoderFile));
}

TEST_F(PATesterTest, CancelAtEachWaitEndsTheRunWithTheHeatersOff) {
  // A press of "cancel" on the page current when the printer gets the named line.
  struct Case {
    const char* name;
    const char* line;  // empty: on the start page
    bool homed;
    std::size_t lines;  // the test lines begun
  };
  // The value page offers "cancel" at every line: a press ends the run at the next one.
  const Case cases[] = {{"start page", "", false, 0},
                        {"heat-up", "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=240", false, 0},
                        {"homing", "SET_KINEMATIC_POSITION y=0.000000 SET_HOMED=y", true, 0},
                        {"a test line", "SET_PRESSURE_ADVANCE ADVANCE=0.000000", true, 1}};
  for (const Case& c : cases) {
    // What the homing's load-cell calibration reads, for a run that gets past it.
    if (c.lines > 0) printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
    PATester tester = Tester();
    printer->SetFailure([&](std::string_view line) -> std::optional<common::Error> {
      if (*c.line != '\0' && line.starts_with(c.line)) {
        const auto tracker = tester.GetServiceUiTracker();
        tracker->SendInteraction("cancel", tracker->GetUpdateID());
      }
      return std::nullopt;
    });
    printer->ClearEvents();
    {
      ProcedureRun run(tester, L());
      const FullForm start = run.NextForm();
      run.Press(start, *c.line == '\0' ? "cancel" : "continue");
      EXPECT_EQ(run.Finish(), "") << c.name;
    }
    const Events events = printer->Events();
    // With the profile's advance put back once a test line had one.
    EXPECT_EQ(Containing(events, "SET_PRESSURE_ADVANCE").size(), c.lines + (c.lines > 0 ? 1 : 0)) << c.name;
    EXPECT_EQ(Containing(events, "G28").size() + Containing(events, "homing/probe_xy").size() > 0, c.homed) << c.name;
    // A batch begun is collected no more: its collections are stopped.
    EXPECT_EQ(Containing(events, "start_sample_collection").size(), Containing(events, "end_sample_collection").size())
        << c.name;
    if (*c.line != '\0') {
      EXPECT_EQ(Containing(events, "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0").size(), 1u) << c.name;
    }
    EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile)) << c.name;
  }
  printer->SetFailure({});
}

TEST_F(PATesterTest, AFailedHomingFailsTheProcedure) {
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_KINEMATIC_POSITION y=0")) return common::Error("homing refused");
    return std::nullopt;
  });
  PATester tester = Tester();
  EXPECT_NE(RunThrough(tester), "");
  printer->SetFailure({});
  EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile));
}

TEST_F(PATesterTest, AFailedStepEndsTheRunWithoutFilesAndUndoesTheLimits) {
  // Each case fails the n-th line or request that starts with `what` (the homing's own
  // load-cell collections come first).
  struct Case {
    const char* what;
    int nth;
    bool limits_set;  // the tester's velocity limits were sent, so the speed mode returns
    std::size_t advances;
  };
  const std::string enc_start = sensor_ + "/start_sample_collection";
  const std::string enc_stop = sensor_ + "/end_sample_collection";
  const Case cases[] = {
      {"G90", 1, false, 0},
      {"M82", 1, false, 0},
      {enc_start.c_str(), 2, true, 4},
      {"load_cell/start_sample_collection", 3, true, 0},
      {"load_cell/end_sample_collection", 3, true, 4},
      {enc_stop.c_str(), 1, true, 4},
  };
  for (const Case& c : cases) {
    printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
    printer->AddReplies(enc_stop, std::vector<common::Json>(11, EmptyBatch()));
    int seen = 0;
    printer->SetFailure([&](std::string_view got) -> std::optional<common::Error> {
      if (got.starts_with(c.what) && ++seen == c.nth) return common::Error("refused");
      return std::nullopt;
    });
    PATester tester = Tester();
    printer->ClearEvents();
    EXPECT_EQ(RunThrough(tester), "") << c.what;
    printer->SetFailure({});
    const Events events = printer->Events();
    // With the profile's advance put back once a test line had one.
    EXPECT_EQ(Containing(events, "SET_PRESSURE_ADVANCE").size(), c.advances + (c.advances > 0 ? 1 : 0)) << c.what;
    const auto limits = std::find(events.begin(), events.end(), "line: SET_VELOCITY_LIMIT ACCEL=1000.000000");
    EXPECT_EQ(limits != events.end(), c.limits_set) << c.what;
    if (limits != events.end()) {
      EXPECT_EQ(Containing(Events(limits, events.end()), "SET_VELOCITY_LIMIT ACCEL=2000.000000").size(), 1u) << c.what;
    }
    EXPECT_EQ(Containing(events, "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0").size(), 1u) << c.what;
    EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile)) << c.what;
  }
}

// The early ends cancelled the nozzle's heat-up only, and the bed stayed at the test's
// temperature. Whatever ends the run, the bed and the nozzle go back to what they were.
TEST_F(PATesterTest, AnEarlyEndPutsTheBedAndTheNozzleBackAsTheyWere) {
  struct Case {
    const char* name;
    std::string what;  // the first line or request starting with it fails
    bool raised;       // as the services queue raises a refused line
    bool fails_run;
  };
  const Case cases[] = {
      {"a refused collection", sensor_ + "/start_sample_collection", false, false},
      {"a refused pressure advance", "SET_PRESSURE_ADVANCE", true, true},
  };
  for (const Case& c : cases) {
    // Off, though still at the test's temperature: the bed heat manager's wait needs no
    // time then.
    printer->SetHeater("heater_bed", {85, 0});
    printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
    bool homed = false;
    printer->SetFailure([&](std::string_view got) -> std::optional<common::Error> {
      // The homing's own load-cell collections come first and must pass.
      if (got.starts_with("SET_KINEMATIC_POSITION y=0")) homed = true;
      if (!homed || !got.starts_with(c.what)) return std::nullopt;
      if (c.raised) throw common::Panic("refused " + std::string(got));
      return common::Error("refused");
    });
    PATester tester = Tester();
    printer->ClearEvents();
    EXPECT_EQ(RunThrough(tester).empty(), !c.fails_run) << c.name;
    printer->SetFailure({});
    EXPECT_FALSE(Containing(printer->Events(), "bed: target 85").empty()) << c.name << ": the bed was heated";
    EXPECT_EQ(printer->Heater("heater_bed").Target, 0) << c.name;
    EXPECT_EQ(printer->Heater(printer_model.GetAllTools()[0]->GetSectionName()).Target, 0) << c.name;
  }
}

TEST_F(PATesterTest, AnUnwritableFolderABadSampleOrAMissingProfileEndsTheRunWithoutFiles) {
  // A file where the server's own folder belongs.
  { std::ofstream(Folder()) << "not a folder"; }
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  printer->AddReplies(sensor_ + "/end_sample_collection", std::vector<common::Json>(11, EmptyBatch()));
  PATester tester = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(tester), "");
  EXPECT_EQ(Containing(printer->Events(), "SET_PRESSURE_ADVANCE").size(), 41u + 1);
  EXPECT_TRUE(fs::is_regular_file(Folder()));
  fs::remove(Folder());

  // A sample that cannot be encoded (a text that is no UTF-8) writes neither file.
  common::Json odd = common::Json::object();
  odd["result"] = common::Json::array({std::string("\xff")});
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  printer->AddReplies("load_cell/end_sample_collection", {odd});
  printer->AddReplies(sensor_ + "/end_sample_collection", std::vector<common::Json>(11, EmptyBatch()));
  PATester encoding = Tester();
  ASSERT_EQ(RunThrough(encoding), "");
  EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile));
  EXPECT_FALSE(fs::exists(Folder() / kEncoderFile));

  material_profiles::cacher::MaterialCache().Clear();
  PATester without = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(without), "");
  EXPECT_TRUE(Containing(printer->Events(), "TARGET=240").empty());
  EXPECT_EQ(Containing(printer->Events(), "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=0").size(), 1u);
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(PATesterTest, ARefusedLineFailsTheProcedureAndStillStopsTheCollections) {
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line.starts_with("SET_PRESSURE_ADVANCE ADVANCE=0.005128")) return common::Error("refused");
    return std::nullopt;
  });
  PATester tester = Tester();
  printer->ClearEvents();
  EXPECT_NE(RunThrough(tester), "");
  printer->SetFailure({});
  const Events events = printer->Events();
  const auto from = std::find(events.begin(), events.end(), "line: SET_VELOCITY_LIMIT ACCEL=1000.000000");
  ASSERT_NE(from, events.end());
  const auto stops = Containing(Events(from, events.end()), "end_sample_collection");
  EXPECT_EQ(stops.size(), 2u);
  EXPECT_EQ(Containing(Events(from, events.end()), "SET_VELOCITY_LIMIT ACCEL=2000.000000").size(), 1u);
  EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile));
}

// Printers the tester cannot run on end after the start page, with nothing heated.
class PATesterProbePrinterTest : public PATesterTest {
 protected:
  PATesterProbePrinterTest() : PATesterTest(gcode_handling::recording::JetSwitchPrinter(12)) {}
};
TEST_F(PATesterProbePrinterTest, AProbeHeadEndsTheRunBeforeHeating) {
  PATester tester = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(tester), "");
  EXPECT_EQ(Containing(printer->Events(), "TARGET=240").size(), 0u);
  EXPECT_EQ(Containing(printer->Events(), "bed: target 85").size(), 0u);
}

hwdata::Printer WithoutFilamentControl() {
  hwdata::Printer p = LoadCellPrinter();
  p.FilamentControl.clear();
  return p;
}
class PATesterNoSensorTest : public PATesterTest {
 protected:
  PATesterNoSensorTest() : PATesterTest(WithoutFilamentControl()) {}
};
TEST_F(PATesterNoSensorTest, ATool0WithoutFilamentSensorEndsTheRunBeforeHeating) {
  PATester tester(files_.env());
  printer->ClearEvents();
  ProcedureRun run(tester, L());
  run.Press(run.NextForm(), "continue");
  ASSERT_EQ(run.Finish(), "");
  EXPECT_EQ(Containing(printer->Events(), "TARGET=240").size(), 0u);
  EXPECT_EQ(Containing(printer->Events(), "bed: target 85").size(), 0u);
}

class PATesterNarrowTest : public PATesterTest {
 protected:
  PATesterNarrowTest() : PATesterTest(LoadCellPrinter(90, 200)) {}
};
TEST_F(PATesterNarrowTest, APatternThatDoesNotFitEndsTheRunAfterThePurge) {
  printer->AddReplies("load_cell/end_sample_collection", HomingCalibration());
  PATester tester = Tester();
  printer->ClearEvents();
  ASSERT_EQ(RunThrough(tester), "");
  EXPECT_EQ(Containing(printer->Events(), "SET_PRESSURE_ADVANCE").size(), 0u);
  EXPECT_EQ(Containing(printer->Events(), "sample_collection").size(), 4u);  // the homing's own
  EXPECT_FALSE(fs::exists(Folder() / kLoadCellFile));
}

}  // namespace
}  // namespace varnod::modules::services::calibration::pa_limit_tester

#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_slipout_sensor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/core/hwdata/printer_factory.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/testing/fake_sensor_host.h"

namespace varnod::modules::gcode_player::playback::filament {
namespace {

namespace gh = gcode_handling;
namespace fs = std::filesystem;
using gh::recording::Count;
using gh::recording::Matching;
using testing::MmBatch;

constexpr char kSection0[] = "dravik_magnetic_filament_sensor enc_e0";

std::string Flush(const char* section) { return std::string(section) + "/flush_sample_collection"; }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "fss-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The modifier on a fake sensor host, with an in-memory store; ticks are run by hand.
class SlipoutTest : public gh::recording::LibTest {
 protected:
  SlipoutTest() : LibTest(hwdata::PrinterFactories().at(12)()) {
    FilamentModifierServices s = testing::ServicesOn(host, printer_model, store, recorded, profile);
    s.HomedAxes = [this]() -> common::Result<std::array<bool, 5>> { return homed; };
    s.TraceDir = traceDir.path;
    s.SlipPeriod = std::chrono::hours(1);
    slip = std::make_unique<FilamentSlipout>(printer_model, s);
    (void)slip->Connect();
    (void)store.SaveCurrentTool(0);
    (void)store.SaveCurrentLayer(3);
    (void)store.SetEncoderUsedInFssState(0, true);
    (void)store.SetEncoderUsedInFrsState(0, true);
    profile.ExtruderTemp = 220;
    profile.FlExtruderTemp = 230;
  }

  // One tick over a batch: `fwd` mm measured while the extruder fed `ef` mm.
  void Tick(double fwd, double ef) {
    host.AddBatches(kSection0, {MmBatch({{t, enc, e}, {t + 0.1, enc + fwd, e + ef}})});
    t += 1;
    enc += fwd;
    e += ef;
    slip->processLoopTick();
  }
  std::vector<std::uint32_t> Events() { return recorded.Get(); }

  testing::FakeSensorHost host;
  TempDir traceDir;
  material_profiles::Profile profile;
  std::array<bool, 5> homed{true, true, true, false, false};
  testing::RecordedEvents recorded;
  std::unique_ptr<FilamentSlipout> slip;
  double t = 1, enc = 0, e = 0;
};

TEST_F(SlipoutTest, TwoShortFeedsWithinFiveSamplesTrigger) {
  const std::pair<double, double> feeds[] = {{5, 5}, {1, 5}, {5, 5}, {1, 5}};
  std::vector<bool> triggered;
  for (auto [fwd, ef] : feeds) {
    Tick(fwd, ef);
    triggered.push_back(slip->Triggered());
  }
  EXPECT_EQ(triggered, (std::vector<bool>{false, false, false, true}));
  EXPECT_EQ(slip->GetState().last_states, 0b11111010);
  // Each tick is one flush once the collection runs.
  EXPECT_EQ(host.Count(Flush(kSection0)), 4u);
}

TEST_F(SlipoutTest, AClickTriggersAtOnceAndStaysUntilTheHistoryIsReset) {
  // The first batch only sets the collector's reference; then 0.8 mm back while 1 mm pushed.
  host.AddBatches(kSection0, {MmBatch({{1, 0, 0}, {1.1, -0.8, 1.0}})});
  slip->processLoopTick();
  EXPECT_TRUE(slip->Triggered());
  EXPECT_EQ(slip->GetState().last_states, 0b11111110);
}

TEST_F(SlipoutTest, NothingIsSampledBeforeHomingOrOnTheFirstLayer) {
  homed[2] = false;
  Tick(0, 5);
  EXPECT_EQ(host.Count(Flush(kSection0)), 0u) << "no sensor request before Z is homed";

  homed[2] = true;
  (void)store.SaveCurrentLayer(0);
  Tick(0, 5);
  Tick(0, 5);
  EXPECT_FALSE(slip->Triggered());
  EXPECT_EQ(slip->GetState().last_states, 255);

  ASSERT_TRUE(store.SetUseFSSOnFirstLayer(true));
  Tick(0, 5);
  Tick(0, 5);
  EXPECT_TRUE(slip->Triggered());
}

TEST_F(SlipoutTest, AMissingFilamentIsTheRunoutWatchsWhereItCoversTheTool) {
  EncoderSamples no_filament = {{1, 0, "mm", 0, false}, {1.1, 0, "mm", 5, false}};
  host.AddBatches(kSection0, {no_filament});
  slip->processLoopTick();
  EXPECT_EQ(slip->GetState().last_states, 255) << "covered by the runout watch: no sample";

  ASSERT_TRUE(store.SetEncoderUsedInFrsState(0, false));
  host.AddBatches(kSection0, {{{2, 0, "mm", 10, false}}});
  slip->processLoopTick();
  EXPECT_EQ(slip->GetState().last_states, 0b11111110) << "not covered: a bad sample";
}

TEST_F(SlipoutTest, AStartedJobTracesEachMeasurementAndAG92ThrowsTheSamplesAway) {
  gh::GCodeParser parser(gh::CreateGCodeParserTable(printer_model), lib);
  slip->OnStart(&parser);
  EXPECT_EQ(slip->GetState().last_states, 255);
  // The watch task's first tick; the next one is an hour away, so the test ticks alone.
  ASSERT_TRUE(testing::WaitFor([&] { return host.Count(Flush(kSection0)) >= 1; }));

  Tick(5, 5);
  Tick(1, 5);
  const std::string trace = ReadFile(slip_trace::SlipTracePath(traceDir.path));
  EXPECT_NE(trace.find("{ \"enc+\": 5 , \"enc-\": 0 , \"extr+\": 5 , \"extr-\": 0 ,"), std::string::npos) << trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2);

  // The extruder's position jumps at a G92: what was collected across it is dropped
  // and the history starts again, so the next short feed is the first bad sample.
  Run(parser.CommandToActions("G92 E0"));
  EXPECT_EQ(slip->GetState().last_states, 255);
  EXPECT_FALSE(slip->Triggered());
  Tick(1, 5);
  EXPECT_FALSE(slip->Triggered());
  Tick(1, 5);
  EXPECT_TRUE(slip->Triggered());

  slip->OnFinish(&parser);
  EXPECT_GE(host.Count("dravik_magnetic_filament_sensor enc_e0/end_sample_collection"), 1u);
}

TEST_F(SlipoutTest, ATraceFileThatCannotBeOpenedOnlyCostsTheTrace) {
  FilamentModifierServices s = testing::ServicesOn(host, printer_model, store, recorded, profile);
  s.TraceDir = traceDir.path + "/missing";
  s.SlipPeriod = std::chrono::hours(1);
  slip = std::make_unique<FilamentSlipout>(printer_model, s);
  (void)slip->Connect();
  gh::GCodeParser parser(gh::CreateGCodeParserTable(printer_model), lib);
  slip->OnStart(&parser);
  ASSERT_TRUE(testing::WaitFor([&] { return host.Count(Flush(kSection0)) >= 1; }));
  Tick(1, 5);
  Tick(1, 5);
  EXPECT_TRUE(slip->Triggered()) << "the check runs without its trace";
  slip->OnFinish(&parser);
}

TEST_F(SlipoutTest, TheStateRouteAnswersTheHistory) {
  auto engine = webengine::NewModuleEngine("filament", [] { return false; });
  auto group = engine.docs->Group("/playback_modifiers");
  slip->WebserverHook(group);
  ASSERT_TRUE(engine.engine->Serve("127.0.0.1:0"));
  httplib::Client http("127.0.0.1", engine.engine->Port());
  auto fresh = http.Get("/playback_modifiers/state");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(common::Json::parse(fresh->body), common::Json::parse(R"({"last_states": 255})"));
  Tick(1, 5);
  auto after = http.Get("/playback_modifiers/state");
  ASSERT_TRUE(after);
  EXPECT_EQ(common::Json::parse(after->body), common::Json::parse(R"({"last_states": 254})"));
  engine.engine->Close();
}

// ---- the response ------------------------------------------------------------------

class SlipoutResponseTest : public SlipoutTest {
 protected:
  SlipoutResponseTest() {
    heater = HeaterSectionOf(printer_model, 0);
    printer->SetHeater(heater, {220, 220});
    (void)store.SaveCurrentLayer(5);
  }
  // One attempt's batches: the dropped one, then `fwd` mm seen for 30 mm pushed.
  void Attempt(double fwd) { host.AddBatches(kSection0, {{}, MmBatch({{t, 0, 0}, {t + 0.5, fwd, 30}})}); t += 1; }

  // The response's outcome: the actions it put before the command, or none.
  std::optional<gh::ActionsSet> Respond() {
    printer->ClearEvents();
    lib->LiftRecorder = [this](std::optional<double> lift) { lifts.push_back(lift); };
    common::Status st = slip->handleRunout(lib.get());
    if (st) return std::nullopt;
    const auto* more = gh::AsContinuation(st.error());
    if (more == nullptr) {
      ADD_FAILURE() << st.error().Message();
      return std::nullopt;
    }
    return more->Actions;
  }

  std::string heater;
  // What the lift recorder was told.
  std::vector<std::optional<double>> lifts;
};

TEST_F(SlipoutResponseTest, AFirstAttemptThatFeedsReturnsToThePrint) {
  Attempt(30);
  const double x = lib->PositionTracker.GetAxisPosition('X');
  EXPECT_FALSE(Respond().has_value());
  const auto lines = printer->Events();
  EXPECT_EQ(Count(lines, "state: Прочистка канала: попытка"), 1u);
  EXPECT_EQ(Count(lines, "line: SET_HEATER_TEMPERATURE"), 0u);
  EXPECT_EQ(Count(lines, "line: G1 E30.000000 F120.000000"), 1u);
  EXPECT_EQ(lib->SavedPositionCount(), 0u);
  EXPECT_EQ(lib->PositionTracker.GetAxisPosition('X'), x);
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{FlowControlEvent(0)}));
  EXPECT_FALSE(slip->Triggered());
  // The lift over the job while the channel is cleared is recorded once it stands, and
  // the way back takes it.
  EXPECT_EQ(lifts, (std::vector<std::optional<double>>{std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(lib->HeldLift, 0);
}

TEST_F(SlipoutResponseTest, TwoFailedAttemptsCoolBetweenAndThenPause) {
  Attempt(20.9);
  Attempt(0);
  auto actions = Respond();
  ASSERT_TRUE(actions.has_value());
  const auto lines = printer->Events();
  EXPECT_EQ(Matching(lines, "line: SET_HEATER_TEMPERATURE"),
            (gh::recording::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170",
                                   "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=220",
                                   "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=220"}));
  EXPECT_EQ(Count(lines, "state: Прочистка канала: остывание сопла до 170 °C"), 1u);
  EXPECT_EQ(Count(lines, "state: Прочистка канала: попытка 2/2"), 1u);
  EXPECT_GE(printer->Heater(heater).Temperature, 215);
  EXPECT_EQ(lib->SavedPositionCount(), 0u);
  EXPECT_TRUE(lib->CloggedTools.empty()) << "hot swap is off";
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{FlowControlEvent(0), StoppedFeedingEvent(0)}));
  EXPECT_EQ(Run(*actions), (gh::recording::Events{"state: сработал контроль подачи", "pause without log"}));
  // The pause comes with the nozzle 1 mm up: its park records over it, and its way back
  // goes to the job's height (nothing left held for it to come back to).
  EXPECT_EQ(lifts, (std::vector<std::optional<double>>{std::nullopt, 1}));
  EXPECT_EQ(lib->HeldLift, 0);
}

// Within a millimetre of the top of the print volume the motion host refuses the
// clearing's lift and the nozzle stays at the job's height: a clearing that gives up
// hands on the lift the printer held before it, not one lowered by a lift never made,
// or the pause's way back would go below the job's height.
TEST_F(SlipoutResponseTest, AFailedClearingUnderTheTopHandsOnTheLiftHeldBeforeIt) {
  lib->PositionTracker.SetAxisPosition('Z', lib->Printer.PrintVolume.MaxZ - 0.5);
  ASSERT_FALSE(lib->LiftFits(1));
  Attempt(20.9);
  Attempt(0);
  ASSERT_TRUE(Respond().has_value());
  EXPECT_EQ(lifts, (std::vector<std::optional<double>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(lib->HeldLift, 0);
}

TEST_F(SlipoutResponseTest, AFirstLayerTargetTooLowToCoolMakesOneAttempt) {
  (void)store.SaveCurrentLayer(0);
  profile.FlExtruderTemp = 50;
  Attempt(0);
  ASSERT_TRUE(Respond().has_value());
  const auto lines = printer->Events();
  EXPECT_EQ(Count(lines, "state: Прочистка канала: попытка"), 1u);
  EXPECT_EQ(Count(lines, "line: SET_HEATER_TEMPERATURE"), 0u);
}

TEST_F(SlipoutResponseTest, WithHotswapAFailedToolIsClogged) {
  ASSERT_TRUE(store.SetHotswapState(true));
  (void)store.SaveCurrentLayer(0);
  profile.FlExtruderTemp = 50;
  Attempt(0);
  // The other tool has filament: the job goes on with it.
  EncoderData other;
  other.Enabled = true;
  other.HasFilament = true;
  host.SetStatus("dravik_magnetic_filament_sensor enc_e1", other);
  auto actions = Respond();
  ASSERT_TRUE(actions.has_value());
  EXPECT_EQ(actions->size(), 13u);
  EXPECT_EQ(lib->CloggedTools, (std::map<int, bool>{{0, true}}));
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{FlowControlEvent(0), kHotswapEvent}));
}

TEST_F(SlipoutResponseTest, ACancelDuringTheCoolingSetsTheTargetBackAndReturnsWithoutTheFailureEvent) {
  // The user cancels as soon as the nozzle is told to cool.
  printer = std::make_unique<gh::recording::RecordingPrinter>(
      gh::recording::DefaultState(printer_model), [this](const std::string& e) {
        if (e == "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170") printer->RequestCancel(true);
      });
  lib = gh::NewActionsLibWith(printer_model, printer->Controls(), printer->Services(&store, &clock));
  printer->SetHeater(heater, {220, 220});
  Attempt(0);
  EXPECT_FALSE(Respond().has_value());
  EXPECT_EQ(Matching(printer->Events(), "line: SET_HEATER_TEMPERATURE"),
            (gh::recording::Events{"line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=170",
                                   "line: SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=220"}));
  EXPECT_EQ(Count(printer->Events(), "state: Прочистка канала: попытка 2/2"), 0u);
  EXPECT_EQ(lib->SavedPositionCount(), 0u) << "the head went back to the print";
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{FlowControlEvent(0)}));
}

TEST_F(SlipoutResponseTest, AToolWithoutACleanerPausesAtOnce) {
  printer_model.Cleaners.clear();
  FilamentModifierServices s = testing::ServicesOn(host, printer_model, store, recorded, profile);
  slip = std::make_unique<FilamentSlipout>(printer_model, s);
  (void)slip->Connect();
  ASSERT_TRUE(Respond().has_value());
  const auto lines = printer->Events();
  EXPECT_EQ(Count(lines, "state: Прочистка канала"), 0u);
  EXPECT_EQ(Count(lines, "line: G0 Z1.000000 F600.000000"), 1u) << "the head is lifted";
  EXPECT_EQ(lib->SavedPositionCount(), 0u);
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback::filament

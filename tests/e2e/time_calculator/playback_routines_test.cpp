// A good job carries no error in the calculator on any printer the server drives. For
// every configuration the generator writes in its calculator variant, the real zelto in
// calculator mode is given two things: the whole print as the playback plays it (its
// start routine, the job, its end routine), through the playback itself with the
// simulation worker as its queue; and the server's estimate of the same job, through the
// calculator module's replay. Neither may leave a message.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "server/core/configgen/configgen.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/time_calculator/module/session.h"
#include "server/modules/time_calculator/module/zeltor_worker.h"
#include "tests/e2e/support/type14_config.h"
#include "tests/e2e/time_calculator/generated_models.h"

namespace {

namespace fs = std::filesystem;
namespace gh = varnod::modules::gcode_handling;
namespace playback = varnod::modules::gcode_player::playback;
namespace tc = varnod::modules::time_calculator;
using e2e::CalculatorCase;

// Heats the tool and the bed, homes, prints a few extruding moves with the part fan on,
// and switches off, as a slicer's job does.
constexpr char kJob[] =
    "M140 S60\nM104 S210\nM190 S60\nM109 S210\nG28\nG90\nM83\nG1 Z0.3 F600\nG1 X40 Y40 F6000\n"
    "M106 S128\nG1 X60 Y40 E1.2 F1800\nG1 X60 Y60 E1.2\nG1 X40 Y60 E1.2\nG1 X40 Y40 E1.2\nG1 E-0.8 F2100\n"
    "G4 P200\nM107\nM104 S0\nM140 S0\n";
// The same without the part fan, which the simulated printer has not.
constexpr char kJobWithoutFan[] =
    "M140 S60\nM104 S210\nM190 S60\nM109 S210\nG28\nG90\nM83\nG1 Z0.3 F600\nG1 X40 Y40 F6000\n"
    "G1 X60 Y40 E1.2 F1800\nG1 X60 Y60 E1.2\nG1 X40 Y60 E1.2\nG1 X40 Y40 E1.2\nG1 E-0.8 F2100\nG4 P200\n"
    "M104 S0\nM140 S0\n";

// A private folder with the job and the calculator's configuration of a printer.
class CalculatorWorld : public ::testing::Test {
 protected:
  void Prepare(varnod::hwdata::Printer model, std::string config, const char* job = kJob) {
    char tmpl[] = "/tmp/tcalc-routines-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/tmp");
    fs::create_directories(dir_ + "/jobs");
    job_ = dir_ + "/jobs/job.gcode";
    std::ofstream(job_) << job;
    model_ = std::move(model);
    config_ = std::move(config);
    std::ofstream(dir_ + "/printer.cfg") << config_;
    env_.ZeltoSettings.ZeltoPath = ZELTO_PATH;
    env_.ZeltoSettings.ZeltoConfigPath = dir_ + "/printer.cfg";
    env_.Storage.TempPath = dir_ + "/tmp";
    env_.Printer = model_;
    streamer_ = gh::recording::StartLineStreamer(dir_ + "/jobs");
  }
  void TearDown() override {
    streamer_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The module's estimate of the job on a fresh worker.
  tc::CalcOutcome Estimate() {
    tc::ZeltorWorkerPool pool;
    tc::SessionServices services;
    services.Pool = &pool;
    services.PlaybackSpeedFactor = [] { return 1.0; };
    services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
      return varnod::modules::metadata_analyzer::GCodeMetadata{};
    };
    tc::TimeCalculatorSession session = tc::NewSession(model_, env_, services);
    return session.calculateDurationOfFile(job_, {}, nullptr);
  }

  std::string dir_, job_, config_;
  varnod::hwdata::Printer model_;
  varnod::env::Environment env_;
  std::shared_ptr<varnod::modules::fs_streamer::FsStreamer> streamer_;
};

class PlaybackRoutinesTest : public CalculatorWorld, public ::testing::WithParamInterface<CalculatorCase> {
 protected:
  void SetUp() override {
    varnod::hwdata::Printer model = e2e::CalculatorModel(GetParam());
    const varnod::storage::Storage empty;
    auto config = varnod::configgen::PrinterToConfig(model, empty, varnod::configgen::ConfigTarget::kTimeCalculator);
    ASSERT_TRUE(config) << config.error().Message();
    Prepare(std::move(model), *config);
  }
};

TEST_P(PlaybackRoutinesTest, ThePrintAsThePlaybackPlaysItLeavesNoMessage) {
  auto started = tc::ZeltorWorker::Start(env_, nullptr, config_);
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<tc::ZeltorWorker> worker = *started;
  varnod::storage::Storage store;  // in memory: the settings of a fresh printer
  // A printer that was homed before the print, as the playback expects it.
  ASSERT_TRUE(worker->SendPayload(common::Json{
      {"method", "time_calculator/execute"},
      {"params", {{"script", ""}, {"initial_state", {{"homed_axes", "xyz"}}}}}}));

  playback::PlaybackServices services;
  services.Store = &store;
  services.MakeLib = [&](const varnod::hwdata::Printer& p, std::shared_ptr<gh::services::IGCodePlayerControls> controls) {
    gh::ActionsLibServices s;
    s.Storage = &store;
    std::shared_ptr<gh::ActionsLib> lib = gh::NewActionsLibWith(p, std::move(controls), s);
    worker->Bind(*lib);
    return lib;
  };
  services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
    return varnod::modules::metadata_analyzer::GCodeMetadata{};
  };
  std::vector<std::string> events;
  services.AddEvent = [&](std::uint32_t code, const std::string& data) {
    events.push_back(std::to_string(code) + " " + data);
    return common::Ok();
  };
  services.UsbMounts = [] { return common::Result<varnod::modules::usb_mounter::UsbMounts>(varnod::modules::usb_mounter::UsbMounts{}); };
  services.PathAllowed = [this](const std::string& p) { return p.starts_with(dir_ + "/"); };

  std::promise<int> exit;
  auto code = exit.get_future();
  {
    playback::GCodePlayback play(job_, model_, false, [&](int c) { exit.set_value(c); }, services);
    ASSERT_TRUE(play.Start());
    ASSERT_EQ(code.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the print did not end";
  }
  EXPECT_EQ(code.get(), playback::kExitEnded) << ::testing::PrintToString(events);
  auto finished = worker->Finish();
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(finished->Errors, std::vector<std::string>{});
  EXPECT_EQ(worker->RequestErrors(), std::vector<std::string>{});
  EXPECT_GT(finished->PrintTime, 0);
  worker->Close();
}

TEST_P(PlaybackRoutinesTest, TheEstimateOfTheJobLeavesNoMessage) {
  const tc::CalcOutcome out = Estimate();
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_TRUE(out.eof);
  EXPECT_EQ(out.errors, std::vector<std::string>{});
  EXPECT_GT(out.seconds, 0);
}

// The simulated printer of the end-to-end suites has neither stepper drivers nor fans:
// the driver lines of the speed mode, which the action library sends before the first
// line without reading their answer, are refused there, and are still no message of the
// job.
TEST_F(CalculatorWorld, OnThePrinterWithoutDriversTheEstimateLeavesNoMessage) {
  varnod::hwdata::Printer model = varnod::hwdata::PrinterFactories().at(14)();
  (void)varnod::configgen::PrepareModelForConfig(model);
  Prepare(std::move(model), e2e::Type14Config(1), kJobWithoutFan);
  const tc::CalcOutcome out = Estimate();
  ASSERT_FALSE(out.error) << out.error->Message();
  EXPECT_EQ(out.errors, std::vector<std::string>{});
  EXPECT_GT(out.seconds, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, PlaybackRoutinesTest, ::testing::ValuesIn(e2e::CalculatorCases()),
                         [](const auto& info) { return e2e::CalculatorCaseName(info.param); });

}  // namespace

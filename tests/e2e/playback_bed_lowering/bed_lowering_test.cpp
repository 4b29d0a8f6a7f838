// The end routine's bed lowering on printer types 14 and 15, which park their bed far
// down after a print: a plain job that ends low (Z 10, then the end routine's M2 lifts
// 3 mm) is lowered to Z 200 rather than by 50 mm, and never past the print volume's
// top. The playback plays the job into the real zelto on the simulated board of the
// sample CoreXY printer, whose hardware model here carries the type under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "tests/e2e/gcode_interpreter/interpreter_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace pb = varnod::modules::gcode_player::playback;
namespace gh = varnod::modules::gcode_handling;

constexpr char kQueueName[] = "e2e-bed-lowering-queue";
constexpr char kTool[] = "extruder tool_0";

std::string PlaybackConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(SAMPLE_CONFIG, serial,
                                       "\n[heater_fan extruder_fan]\npin: PA13\nheater: tool_0\nheater_temp: 50.0\n");
}

// A short job that homes and ends at Z 10 without heating.
constexpr char kJob[] = "G28\nG90\nG0 X50 Y50 Z5 F6000\nG0 X60 Y60 Z10\n";

struct Case {
  int type;
  double max_z;  // the model's print volume
  double final_z;
};

class BedLoweringTest : public e2e::InterpreterHostTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    playback_.reset();
    streamer_.reset();
    InterpreterHostTest::TearDown();
  }
  std::shared_ptr<varnod::modules::fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<pb::GCodePlayback> playback_;
};

TEST_P(BedLoweringTest, TheEndRoutineParksTheBedOfTheTypeFarDown) {
  using namespace std::chrono_literals;
  const Case c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartHost(PlaybackConfig));
  ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", -800));
  ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", 800));
  ASSERT_NO_FATAL_FAILURE(BindEndstop("PB2", "PA4", "<=", -1600));
  ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());

  gate_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(kQueueName);
  varnod::env::Environment env;
  env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
  gate_->Start(0, env);
  state_ = std::make_shared<e2e::MotionHostState>(std::vector<std::string>{kTool, "heater_bed"});
  ASSERT_TRUE(state_->Start(Path("api.sock")));

  std::filesystem::create_directories(Path("jobs"));
  Write("jobs/job.gcode", kJob);
  streamer_ = gh::recording::StartLineStreamer(Path("jobs"));

  hwdata::Printer model = e2e::SamplePrinterModel();
  model.Type = c.type;
  model.PrintVolume.MaxZ = c.max_z;
  pb::PlaybackServices services;
  services.MakeLib = [this](const hwdata::Printer& m, std::shared_ptr<gh::services::IGCodePlayerControls> controls) {
    client_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi>(kQueueName);
    gh::ActionsLibServices s;
    s.GCodeQueue = client_;
    s.HWInteractionAPI = state_;
    s.TableHeatManager = state_;
    s.HeaterSensorWD = std::make_shared<e2e::PT1000Sensors>(std::vector<std::string>{kTool});
    s.Storage = &store_;
    lib_ = gh::NewActionsLibWith(m, std::move(controls), s);
    return lib_;
  };
  services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
    return varnod::modules::metadata_analyzer::GCodeMetadata{};
  };
  services.AddEvent = [](std::uint32_t, const std::string&) { return common::Ok(); };
  // No USB drives: the job lies in the test's folder, and no module of a real system
  // is asked.
  services.UsbMounts = [] {
    return common::Result<varnod::modules::usb_mounter::UsbMounts>(varnod::modules::usb_mounter::UsbMounts{});
  };
  std::promise<int> exit;
  playback_ = std::make_unique<pb::GCodePlayback>(Path("jobs/job.gcode"), model, false,
                                                  [&exit](int code) { exit.set_value(code); }, services);
  ASSERT_TRUE(playback_->Start());
  auto done = exit.get_future();
  ASSERT_EQ(done.wait_for(240s), std::future_status::ready) << ReadText("zelto.log").substr(0, 4000);
  ASSERT_EQ(done.get(), 0) << ReadText("zelto.log").substr(0, 4000);

  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  const Json position = th["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[2].get<double>(), c.final_z, 1e-9) << th.dump();
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
}

// Z 13 after the end routine's M2: type 14 and 15 go to 200, or to the print volume's
// top when that is lower; type 11 beside them goes the usual 50 mm.
INSTANTIATE_TEST_SUITE_P(Types, BedLoweringTest,
                         ::testing::Values(Case{14, 200, 200}, Case{15, 180, 180}, Case{11, 200, 63}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "Type" + std::to_string(info.param.type);
                         });

}  // namespace

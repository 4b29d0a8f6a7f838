// A sliced job printed by the playback engine as a print plays it: read through the
// process's line streamer, every line through the plain dialect's interpreter, the
// G-code queue taken by the playback, moves batched by the queue client and sent with
// the other lines through the in-process queue module to the real zelto on the
// simulated board of the sample CoreXY printer. The job heats, homes, prints two short
// layers and ends without M2, so the end routine plays M2 (heaters off, the head to its
// standby point) and lowers the bed; the board's motors end where the host put them.
//
// The heater state and the bed heat manager answer from the motion host over a
// connection of their own, as the real modules do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "server/modules/gcode_player/gcode_handling/recording_printer/line_streamer.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "tests/e2e/gcode_interpreter/interpreter_host.h"

namespace {

using common::Json;
namespace hwdata = varnod::hwdata;
namespace pb = varnod::modules::gcode_player::playback;
namespace gh = varnod::modules::gcode_handling;

constexpr char kQueueName[] = "e2e-playback-queue";
constexpr char kTool[] = "extruder tool_0";

// The sample printer with its extruder as the server names it: the tool's heater
// "extruder tool_0", the motor as the shared extruder stepper, and the radiator fan the
// playback holds on while it prints.
std::string PlaybackConfig(const std::string& serial) {
  return e2e::ServerNamedSamplePrinter(SAMPLE_CONFIG, serial,
                                       "\n[heater_fan extruder_fan]\npin: PA13\nheater: tool_0\nheater_temp: 50.0\n");
}

hwdata::Printer Model() { return e2e::SamplePrinterModel(); }

class PlaybackPrintTest : public e2e::InterpreterHostTest {
 protected:
  void TearDown() override {
    playback_.reset();
    streamer_.reset();
    InterpreterHostTest::TearDown();
  }
  std::shared_ptr<varnod::modules::fs_streamer::FsStreamer> streamer_;
  std::unique_ptr<pb::GCodePlayback> playback_;
};

TEST_F(PlaybackPrintTest, APlainJobPlaysToExitCodeZeroAndTheBoardEndsWhereTheEndRoutinePutIt) {
  using namespace std::chrono_literals;
  ASSERT_NO_FATAL_FAILURE(StartHost(PlaybackConfig));
  // The endstops follow the motors: X on motor A, Y on motor B, Z on the Z motor.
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
  std::filesystem::copy_file(SLICED_JOB, Path("jobs/sliced_job.gcode"));
  streamer_ = gh::recording::StartLineStreamer(Path("jobs"));

  pb::PlaybackServices services;
  services.MakeLib = [this](const hwdata::Printer& model, std::shared_ptr<gh::services::IGCodePlayerControls> c) {
    client_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi>(kQueueName);
    gh::ActionsLibServices s;
    s.GCodeQueue = client_;
    s.HWInteractionAPI = state_;
    s.TableHeatManager = state_;
    s.HeaterSensorWD = std::make_shared<e2e::PT1000Sensors>(std::vector<std::string>{kTool});
    s.Storage = &store_;
    lib_ = gh::NewActionsLibWith(model, std::move(c), s);
    return lib_;
  };
  // A plain job: no slicer header the analyzer would find.
  services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
    return varnod::modules::metadata_analyzer::GCodeMetadata{};
  };
  std::vector<std::string> events;
  services.AddEvent = [&events](std::uint32_t code, const std::string& data) {
    events.push_back(common::Sprintf("%#x %s", code, data));
    return common::Ok();
  };
  std::promise<int> exit;
  playback_ = std::make_unique<pb::GCodePlayback>(Path("jobs/sliced_job.gcode"), Model(), false,
                                                  [&exit](int code) { exit.set_value(code); }, services);
  playback_->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  ASSERT_TRUE(playback_->Start());
  auto done = exit.get_future();
  ASSERT_EQ(done.wait_for(240s), std::future_status::ready) << ReadText("zelto.log").substr(0, 4000);
  ASSERT_EQ(done.get(), 0) << ReadText("zelto.log").substr(0, 4000);
  EXPECT_TRUE(events.empty()) << events.front();

  // The job's own account: the 11.6 mm of its moves, the store reset by the end.
  EXPECT_NEAR(playback_->FilamentUsed->load(), 11.6, 1e-9);
  EXPECT_EQ(store_.GetCurrentLayer(), 0);
  EXPECT_EQ(store_.GetPrintInProgress().value_or(true), false);

  // The job ended at Z 10; M2 lifted 3 mm and parked the head at its standby X and Y,
  // and the bed went 50 mm down from there.
  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  const Json position = th["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[0].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[1].get<double>(), 110, 1e-9);
  EXPECT_NEAR(position[2].get<double>(), 63, 1e-9);
  EXPECT_EQ(th["homed_axes"], "xyz");
  ASSERT_NO_FATAL_FAILURE(ExpectMotorsWhereTheHostPutThem());
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);

  // The queue is free again: another owner takes it at once.
  EXPECT_TRUE(client_->AcquireOwnership("e2e-next-owner"));
  EXPECT_TRUE(client_->ReleaseOwnership());
}

}  // namespace

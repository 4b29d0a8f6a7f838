// A job printed by the playback engine with its filament runout watch, on the real zelto
// and the simulated board of the jet-switch printer of type 12: two nozzles fed by one
// shared extruder motor (turning forward for tool 0 and backward for tool 1) and a
// magnetic filament encoder per tool (PE5 for tool 0, PE6 for tool 1).
//
// With hot swap on, the job homes and prints with tool 0; mid-job the magnet of tool 0's
// encoder goes (the sensor reports no filament), and the playback changes to tool 1,
// which holds filament, and finishes the job there without a pause. The board's record
// shows the shared motor's steps on both sides: the forward part is what tool 0 printed,
// the backward part tool 1's purge and the rest of the job.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_runout_sensor.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/gcode_interpreter/jet_switch_board.h"
#include "tests/e2e/gcode_interpreter/playback_host.h"

namespace {

using common::Json;
using namespace std::chrono_literals;
namespace gh = varnod::modules::gcode_handling;
namespace pb = varnod::modules::gcode_player::playback;

constexpr char kQueueName[] = "e2e-hotswap-queue";
constexpr char kTool0[] = "extruder tool_0";
constexpr char kTool1[] = "extruder tool_1";
constexpr double kXYStep = 40.0 / 3200;
constexpr double kEStep = 24.5 / 3200;
// The job's moves after its set-up lines: each extrudes 0.1 mm.
constexpr int kMoves = 160;
constexpr double kJobExtrusion = kMoves * 0.1;
// What the hot swap pushes through the new tool over its cleaner.
constexpr double kPurge = 10;

// The sample board with the type-12 head: two nozzle heaters, one shared extruder motor,
// the switch and power pins, the probe, the radiator fan that the playback holds on, and
// one magnetic encoder per tool on the shared motor.
std::string Config(const std::string& serial) {
  return e2e::JetSwitchConfig(
      serial,
      "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder_stepper shared_extruder_stepper\n"
      "\n[dravik_magnetic_filament_sensor enc_e1]\npin: PE6\nextruder: extruder_stepper shared_extruder_stepper\n"
      "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0, tool_1\nheater_temp: 50.0\n");
}

// Homes, heats tool 0 and prints short strokes with it.
std::string Job() {
  std::string job = "G28\nM109 S60\nG90\nM83\nG1 Z5 F600\nG1 X60 Y60 F6000\n";
  for (int i = 0; i < kMoves / 2; ++i) job += "G1 X62 Y60 E0.1 F1200\nG1 X60 Y60 E0.1 F1200\n";
  return job;
}

class HotswapTest : public e2e::PlaybackHostTest {
 protected:
  void TearDown() override {
    playback_.reset();
    runout_.reset();
    PlaybackHostTest::TearDown();
  }

  // The sample board's physics for the type-12 head (as the tool-change test has it):
  // the Y end where motor B has turned 20 mm forward, the X end where motor A has
  // turned 40 mm back, the probe 5 mm above a flat bed; the queue module and the state
  // of both nozzles and the bed on the host.
  void StartHotswapHost() {
    ASSERT_NO_FATAL_FAILURE(
        StartHost(Config, {"PC2 PA13 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"}));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB0", "PA0", "<=", std::lround(-40 / kXYStep)));
    ASSERT_NO_FATAL_FAILURE(BindEndstop("PB1", "PA2", ">=", std::lround(20 / kXYStep)));
    ASSERT_NO_FATAL_FAILURE(BindFlatBedProbe());
    queue_ = kQueueName;
    gate_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(queue_);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
    gate_->Start(0, env);
    state_ = std::make_shared<e2e::MotionHostState>(std::vector<std::string>{kTool0, kTool1, "heater_bed"});
    ASSERT_TRUE(state_->Start(Path("api.sock")));
  }

  // The playback's services with both nozzles on PT1000 sensors and no slicer header.
  pb::PlaybackServices Services() {
    pb::PlaybackServices services = HostServices(kTool0);
    services.MakeLib = [this](const varnod::hwdata::Printer& model,
                              std::shared_ptr<gh::services::IGCodePlayerControls> controls) {
      client_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi>(queue_);
      gh::ActionsLibServices s;
      s.GCodeQueue = client_;
      s.HWInteractionAPI = state_;
      s.TableHeatManager = state_;
      s.HeaterSensorWD = std::make_shared<e2e::PT1000Sensors>(std::vector<std::string>{kTool0, kTool1});
      s.Storage = &store_;
      lib_ = gh::NewActionsLibWith(model, std::move(controls), s);
      return lib_;
    };
    services.Metadata = [](const std::string&) -> common::Result<varnod::modules::metadata_analyzer::GCodeMetadata> {
      return varnod::modules::metadata_analyzer::GCodeMetadata{};
    };
    return services;
  }

  // The runout watch of the print module on the host's socket and the test's store; its
  // events are kept in `watch_events_`.
  std::shared_ptr<pb::filament::FilamentRunoutSensor> RunoutWatch(const varnod::hwdata::Printer& model) {
    pb::filament::FilamentModifierServices s;
    s.ZeltoSocketPath = Path("api.sock");
    s.Store = &store_;
    s.AddEvent = [this](std::uint32_t code) {
      std::lock_guard lock(watch_mu_);
      watch_events_.push_back(code);
    };
    runout_ = std::make_shared<pb::filament::FilamentRunoutSensor>(model, s);
    return runout_;
  }
  std::vector<std::uint32_t> WatchEvents() {
    std::lock_guard lock(watch_mu_);
    return watch_events_;
  }

  std::shared_ptr<pb::filament::FilamentRunoutSensor> runout_;
  std::mutex watch_mu_;
  std::vector<std::uint32_t> watch_events_;
};

TEST_F(HotswapTest, AToolThatRunsOutMidJobHandsTheRestOfTheJobToTheOtherTool) {
  ASSERT_NO_FATAL_FAILURE(StartHotswapHost());
  ASSERT_TRUE(store_.SetHotswapState(true));
  std::filesystem::create_directories(Path("jobs"));
  Write("jobs/job.gcode", Job());
  StartStreamer();

  const varnod::hwdata::Printer model = varnod::hwdata::PrinterFactories().at(12)();
  playback_ = std::make_unique<pb::GCodePlayback>(
      Path("jobs/job.gcode"), model, false, [this](int c) { exit_.set_value(c); }, Services());
  playback_->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  playback_->Modifiers = {RunoutWatch(model)};
  auto done = exit_.get_future();
  ASSERT_TRUE(playback_->Start());

  // Tool 0 prints a while; then its filament is gone.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (playback_->CurrentLine() < 40 && std::chrono::steady_clock::now() < deadline &&
         done.wait_for(20ms) != std::future_status::ready) {
  }
  ASSERT_GE(playback_->CurrentLine(), 40u) << ReadText("zelto.log").substr(0, 4000);
  ASSERT_EQ(store_.GetCurrentTool(), 0);
  ASSERT_EQ(board_->Control("encoder PE5 magnet off"), "ok");

  ASSERT_EQ(done.wait_for(240s), std::future_status::ready) << ReadText("zelto.log").substr(0, 4000);
  ASSERT_EQ(done.get(), 0) << ReadText("zelto.log").substr(0, 4000);

  // The watch swapped once and never paused: the one event is "Hotswap", and the job
  // ended on tool 1.
  EXPECT_EQ(WatchEvents(), std::vector<std::uint32_t>{pb::filament::kHotswapEvent});
  EXPECT_TRUE(events_.empty()) << events_.front();
  EXPECT_EQ(store_.GetCurrentTool(), 1);
  const Json th = (*state_->GetObjects({"toolhead"}))["status"]["toolhead"];
  EXPECT_EQ(th["extruder"], kTool1) << th.dump();
  EXPECT_EQ(th["homed_axes"], "xyz");

  // The shared motor: forward steps are tool 0's, backward steps tool 1's. Tool 0
  // printed a part of the job, tool 1 its purge and the rest, and nothing was lost.
  const auto steppers = e2e::DecodeSteppers(board_->Recorded());
  ASSERT_TRUE(steppers.contains("PA6"));
  const e2e::DecodedStepper& e = steppers.at("PA6");
  ASSERT_TRUE(e.error.empty()) << e.error;
  const double forward = static_cast<double>(e.steps + e.position) / 2 * kEStep;
  const double backward = static_cast<double>(e.steps - e.position) / 2 * kEStep;
  EXPECT_GT(forward, 1.0) << "tool 0 printed before the runout";
  EXPECT_GT(backward - kPurge, 1.0) << "tool 1 printed after the swap";
  EXPECT_NEAR(forward + backward - kPurge, kJobExtrusion, 2 * kEStep)
      << "forward " << forward << " mm, backward " << backward << " mm";
  EXPECT_NEAR(playback_->FilamentUsed->load(), kJobExtrusion, 1e-6);

  // Both nozzles are off at the end.
  const auto heaters = state_->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool0).Target, 0);
  EXPECT_EQ(heaters->Heaters.at(kTool1).Target, 0);
}

}  // namespace

// A two-nozzle job on the jet-switch printer of type 12, played the way the server
// plays it: every line through the interpreter, read from the line streamer (so a tool
// change looks ahead to the job's next move), sent through the in-process G-code queue
// with move batching to the real zelto on a simulated board.
//
// The job homes (X and Y by stall detection against the board's endstops, Z with the
// probe on a flat bed, each nozzle probed again), prints with tool 1, then goes back to
// tool 0. The board's record shows the switch and power pins of each change, and the
// shared extruder motor turning backwards for tool 1.
//
// The physical model of the board: the motors start at 0; the Y end lies where motor
// B has turned 20 mm forward (Y toward its minimum turns B forward), the X end where
// motor A has turned 40 mm back, so the Y homing never reaches the X end; the probe's
// tip starts 5 mm above the bed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/core/env/environment.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/gcode_interpreter/host_services.h"
#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using common::Json;
namespace gh = varnod::modules::gcode_handling;
namespace queue = varnod::modules::zelto_gcode_queue;

constexpr char kQueueName[] = "e2e-toolchange-queue";
constexpr char kTool0[] = "extruder tool_0";
constexpr char kTool1[] = "extruder tool_1";
constexpr double kXYStep = 40.0 / 3200;
constexpr double kEStep = 24.5 / 3200;

// The sample printer's board with the generated configuration's jet-switch head: two
// nozzle heaters, one shared extruder motor, the switch and power pins, the probe.
std::string Config(const std::string& serial) {
  const std::string nozzle =
      "nozzle_diameter: 0.4\nfilament_diameter: 1.75\nsensor_type: PT1000\npullup_resistor: 4700\ncontrol: pid\n"
      "pid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_temp: 0\nmax_temp: 300\nmin_extrude_temp: 0\n";
  return "[mcu]\nserial: " + serial +
         "\nrestart_method: command\n"
         "\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 15\nmax_z_accel: 300\n"
         "square_corner_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: -15.1\nposition_min: -15.2\nposition_max: 215\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: -8\nposition_min: -8\nposition_max: 215\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_min: -10\nposition_max: 217\nhoming_speed: 10\n"
         "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" +
         nozzle + "\n[extruder tool_1]\nheater_pin: PA13\nsensor_pin: PC2\n" + nozzle +
         "\n[extruder_stepper shared_extruder_stepper]\nextruder:\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\n"
         "rotation_distance: 24.5\n"
         "\n[output_pin TH0_PWR]\npin: PB6\nvalue: 1\nshutdown_value: 1\n"
         "\n[output_pin TH0_SW]\npin: PB5\nvalue: 0\nshutdown_value: 0\n"
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 130\n"
         "\n[force_move]\nenable_force_move: True\n";
}

const char kJob[] =
    "G28\n"
    "G90\n"
    "M83\n"
    "G1 Z5 F600\n"
    "G1 X60 Y60 F6000\n"
    "T1\n"
    "G1 Z5\n"
    "G1 X80 Y80 F6000\n"
    "G1 X90 Y80 E2 F1200\n"
    "T0\n"
    "G1 X100 Y100 F6000\n";

class ToolChangeHomingTest : public e2e::ZeltoHostTest {
 protected:
  ToolChangeHomingTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    streamer_.reset();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  void Start() {
    std::string error;
    board_ = e2e::StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    ASSERT_TRUE(board_) << error;
    ASSERT_EQ(board_->Control("thermal add PC2 PA13 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"), "ok");
    Write("printer.cfg", Config(board_->Address()));
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6"}) {
      oids_[pin] = board_->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    ASSERT_EQ(board_->Control("endstop PB0 stepper " + std::to_string(oids_["PA0"]) + " <= " +
                              std::to_string(std::lround(-40 / kXYStep))),
              "ok");
    ASSERT_EQ(board_->Control("endstop PB1 stepper " + std::to_string(oids_["PA2"]) + " >= " +
                              std::to_string(std::lround(20 / kXYStep))),
              "ok");
    ASSERT_EQ(board_->Control("probe PB3 x 0 " + std::to_string(oids_["PA0"]) + ":0.0125 y 0 " +
                              std::to_string(oids_["PA2"]) + ":0.0125 z 5 " + std::to_string(oids_["PA4"]) + ":0.0025"),
              "ok");
    ASSERT_EQ(board_->Control("bed PB3 flat 0"), "ok");

    // The line streamer reaches the test's directory only.
    varnod::env::Environment env = varnod::env::TestingEnv();
    for (std::string* root : {&env.Storage.MediaPath, &env.Storage.CompatStoragePath, &env.Storage.PersistantPath,
                              &env.Storage.TempPath, &env.Storage.ReadOnly}) {
      *root = Path("");
    }
    streamer_ = std::make_shared<varnod::modules::fs_streamer::FsStreamer>();
    streamer_->Start(0, env);
  }

  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // The values the board was given on an output pin, in order.
  std::vector<int> PinValues(const std::string& pin) {
    const std::vector<std::string> record = board_->Recorded();
    const std::int64_t oid = e2e::OidOf(record, "config_digital_out", pin);
    std::vector<int> out;
    for (const std::string& line : e2e::Of(record, "queue_digital_out", oid)) out.push_back(e2e::Param(line, "on_ticks") > 0);
    return out;
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
  std::map<std::string, int> oids_;
  std::shared_ptr<varnod::modules::fs_streamer::FsStreamer> streamer_;
};

TEST_F(ToolChangeHomingTest, HomingAndToolChangesFromAJobDriveThePinsAndMotors) {
  ASSERT_NO_FATAL_FAILURE(Start());

  auto gate = std::make_shared<queue::ZeltoGcodeQueue>(kQueueName);
  varnod::env::Environment env;
  env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
  gate->Start(0, env);
  auto client = std::make_shared<queue::ZeltoGcodeQueueApi>(kQueueName);
  client->ConfigureMovementBatching(700ms, 300);
  ASSERT_TRUE(client->AcquireOwnership("gcode-player-e2e"));
  auto state = std::make_shared<e2e::MotionHostState>(std::vector<std::string>{kTool0, kTool1, "heater_bed"});
  ASSERT_TRUE(state->Start(Path("api.sock")));

  varnod::storage::Storage store;
  gh::ActionsLibServices services;
  services.GCodeQueue = client;
  services.HWInteractionAPI = state;
  services.TableHeatManager = state;
  services.HeaterSensorWD = std::make_shared<e2e::PT1000Sensors>(std::vector<std::string>{kTool0, kTool1});
  services.Storage = &store;
  const varnod::hwdata::Printer model = varnod::hwdata::PrinterFactories().at(12)();
  std::shared_ptr<gh::ActionsLib> lib = gh::NewActionsLibWith(model, nullptr, services);
  gh::GCodeParser parser(gh::CreateGCodeParserTable(model), lib);

  Write("job.gcode", kJob);
  auto reading = lib->FsStreamer.OpenFile(Path("job.gcode"));
  ASSERT_TRUE(reading) << reading.error().Message();
  lib->ReadingID = reading->ID;
  std::uint32_t n = 0;
  Json after_t1;
  for (auto line = lib->FsStreamer.PopNextLine(*reading); line; line = lib->FsStreamer.PopNextLine(*reading)) {
    client->SetLineNumber(++n);
    const common::Status played = gh::ToDeQueue(parser.CommandToActions(*line)).Play(lib.get());
    client->SetLineNumber(0);
    ASSERT_TRUE(played) << "line " << n << " \"" << *line << "\": " << played.error().Message() << "\n"
                        << ReadText("zelto.log").substr(0, 4000);
    if (*line == "T1") after_t1 = (*state->GetObjects({"toolhead"}))["status"]["toolhead"];
  }
  ASSERT_TRUE(client->FlushMovementBatch());
  client->ConfigureMovementBatching(0ns, 0);
  ASSERT_TRUE(client->ReleaseOwnership());
  ASSERT_TRUE(term_.RunGcode("M400"));  // every move done; the answer holds the job's messages

  // The switch to tool 1 travelled toward the job's next move (tool 1 sits 9.8 mm off
  // in X) while the switch settled.
  ASSERT_TRUE(after_t1["position"].is_array()) << after_t1.dump();
  EXPECT_NEAR(after_t1["position"][0].get<double>(), 80 - 9.8, 1e-9);
  EXPECT_NEAR(after_t1["position"][1].get<double>(), 80, 1e-9);

  // Homing probed both nozzles on the flat bed: the same height, so tool 1's offset is
  // nothing but the probe's step; tool 0 is current at the end.
  EXPECT_NEAR(store.GetToolZOffset(1), 0, 0.01);
  EXPECT_EQ(store.GetCurrentTool(), 0);
  const Json th = (*state->GetObjects({"toolhead"}))["status"]["toolhead"];
  EXPECT_EQ(th["homed_axes"], "xyz");
  EXPECT_EQ(th["extruder"], kTool0);
  EXPECT_NEAR(th["position"][0].get<double>(), 100, 1e-9);
  EXPECT_NEAR(th["position"][1].get<double>(), 100, 1e-9);

  // The board's record: the switch pin went to tool 1 and back, once for the homing's
  // refinement and once for the job; the switch's power was cut for every change.
  const std::vector<int> sw = PinValues("PB5");
  EXPECT_EQ(sw, (std::vector<int>{1, 0, 1, 0})) << "the switch pin";
  const std::vector<int> power = PinValues("PB6");
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(power.back(), 1) << "the switch's power is on at the end";
  EXPECT_GE(std::count(power.begin(), power.end(), 0), 4) << "the power was cut for each change";

  // The shared extruder motor ran tool 1's 2 mm backwards; every motor is where the
  // host put it.
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), -2 / kEStep, 1.0);
  const std::string out = term_.RunGcode("GET_POSITION").value_or("");
  const auto at = out.find("// mcu:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string mcu = out.substr(at, out.find('\n', at) - at);
  for (const auto& [name, pin] : std::map<std::string, std::string>{{"stepper_x", "PA0"}, {"stepper_y", "PA2"},
                                                                    {"stepper_z", "PA4"}}) {
    const auto key = mcu.find(name + ":");
    ASSERT_NE(key, std::string::npos) << mcu;
    EXPECT_EQ(BoardSteps(pin), std::stoll(mcu.substr(key + name.size() + 1))) << name;
  }
  // The nozzles that the homing warmed are off again.
  const auto heaters = state->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool0).Target, 0);
  EXPECT_EQ(heaters->Heaters.at(kTool1).Target, 0);
}

}  // namespace

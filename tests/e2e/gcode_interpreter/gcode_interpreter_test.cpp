// A sliced job printed the way the server prints it: every line through the plain
// dialect's interpreter, its moves gathered by the queue client into batches and sent
// with the other lines through the in-process G-code queue to the real zelto, which
// drives the simulated board of the sample CoreXY printer. The job heats bed and
// nozzle and waits for them, homes, prints lines and arcs with retractions, fan
// changes, a burst of short moves that go as one batch, a speed factor and a dwell; at
// its end every motor of the board stands where the host commanded it and the host's
// position is the job's last one.
//
// The printer's heater state and the bed heat manager are stand-ins that answer from
// the motion host over a connection of their own, as the real modules do. The job's G28
// is the interpreter's homing: X and Y by stall detection against the board's
// endstops, Z with the probe on a flat bed.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/format.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/gcode_interpreter/host_services.h"
#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using common::Json;
namespace gh = varnod::modules::gcode_handling;
namespace queue = varnod::modules::zelto_gcode_queue;
namespace hwdata = varnod::hwdata;

// One extruder step: rotation distance 22.5 mm over 200 x 16 steps.
constexpr double kEStep = 22.5 / 3200.0;
constexpr char kQueueName[] = "e2e-gcode-queue";
constexpr char kTool[] = "extruder tool_0";

long long IntAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

// The sample printer with its extruder as the server's configuration names it: the
// tool's heater section "extruder tool_0" and the motor as the shared extruder stepper.
std::string InterpreterConfig(const std::string& serial) {
  std::ifstream in(SAMPLE_CONFIG);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = e2e::ReplaceLine(ss.str(), "serial: ", "serial: " + serial);
  const auto begin = text.find("[extruder]");
  const auto end = text.find("\n[", begin + 1);
  text.erase(begin, end - begin + 1);
  return text +
         "\n[extruder tool_0]\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\nheater_pin: PA10\nsensor_type: PT1000\n"
         "sensor_pin: PC0\npullup_resistor: 4700\ncontrol: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_temp: 0\n"
         "max_temp: 300\nmin_extrude_temp: 0\n"
         "\n[extruder_stepper shared_extruder_stepper]\nextruder: extruder tool_0\nstep_pin: PA6\ndir_pin: PA7\n"
         "microsteps: 16\nrotation_distance: 22.5\nfull_steps_per_rotation: 200\n"
         "\n[fan]\npin: PA12\n"
         "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n"
         "\n[force_move]\nenable_force_move: True\n";
}

// The hardware model of that printer: one simple tool head.
hwdata::Printer Model() {
  hwdata::Printer p;
  p.Type = 11;
  p.Toolheads = {hwdata::CreateSingleToolToolhead(std::make_shared<hwdata::Probe>(), false)};
  p.HeaterBed = hwdata::HeaterBed{};
  p.ZAxisSteppersAmount = 1;
  p.StandbyPosition = {110, 110, 20};
  p.ServicesFeedrate = 6000;
  p.PrintVolume = {220, 220, 200};
  return p;
}

class InterpreterPrintTest : public e2e::ZeltoHostTest {
 protected:
  InterpreterPrintTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  void Start() {
    std::string error;
    board_ = e2e::StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    ASSERT_TRUE(board_) << error;
    Write("printer.cfg", InterpreterConfig(board_->Address()));
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    // The endstops follow the motors: X on motor A, Y on motor B, Z on the Z motor.
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6"}) {
      oids_[pin] = board_->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    ASSERT_EQ(board_->Control("endstop PB0 stepper " + std::to_string(oids_["PA0"]) + " <= -800"), "ok");
    ASSERT_EQ(board_->Control("endstop PB1 stepper " + std::to_string(oids_["PA2"]) + " >= 800"), "ok");
    ASSERT_EQ(board_->Control("endstop PB2 stepper " + std::to_string(oids_["PA4"]) + " <= -1600"), "ok");
    // The probe's tip 5 mm above a flat bed at power-up.
    ASSERT_EQ(board_->Control("probe PB3 x 0 " + std::to_string(oids_["PA0"]) + ":0.0125 y 0 " +
                              std::to_string(oids_["PA2"]) + ":0.0125 z 5 " + std::to_string(oids_["PA4"]) + ":0.0025"),
              "ok");
    ASSERT_EQ(board_->Control("bed PB3 flat 0"), "ok");
  }

  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
  std::map<std::string, int> oids_;
};

TEST_F(InterpreterPrintTest, ASlicedJobThroughTheQueueEndsWithEveryMotorWhereCommanded) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // The server's side: the queue module on the motion host's socket, a client for the
  // job with the playback's batching, the printer's state from the motion host.
  auto gate = std::make_shared<queue::ZeltoGcodeQueue>(kQueueName);
  varnod::env::Environment env;
  env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
  gate->Start(0, env);
  auto client = std::make_shared<queue::ZeltoGcodeQueueApi>(kQueueName);
  client->ConfigureMovementBatching(700ms, 300);
  ASSERT_TRUE(client->AcquireOwnership("gcode-player-e2e"));
  auto state = std::make_shared<e2e::MotionHostState>(std::vector<std::string>{kTool, "heater_bed"});
  ASSERT_TRUE(state->Start(Path("api.sock")));

  varnod::storage::Storage store;
  gh::ActionsLibServices services;
  services.GCodeQueue = client;
  services.HWInteractionAPI = state;
  services.TableHeatManager = state;
  services.HeaterSensorWD = std::make_shared<e2e::PT1000Sensors>(std::vector<std::string>{kTool});
  services.Storage = &store;
  std::shared_ptr<gh::ActionsLib> lib = gh::NewActionsLibWith(Model(), nullptr, services);
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  gh::GCodeParser parser(gh::CreateGCodeParserTable(lib->Printer), lib);

  std::ifstream job(SLICED_JOB);
  ASSERT_TRUE(job);
  std::uint32_t n = 0;
  for (std::string line; std::getline(job, line);) {
    client->SetLineNumber(++n);
    const common::Status played = gh::ToDeQueue(parser.CommandToActions(line)).Play(lib.get());
    client->SetLineNumber(0);
    ASSERT_TRUE(played) << "line " << n << " \"" << line << "\": " << played.error().Message() << "\n"
                        << ReadText("zelto.log").substr(0, 4000);
  }
  ASSERT_TRUE(client->FlushMovementBatch());
  client->ConfigureMovementBatching(0ns, 0);
  ASSERT_TRUE(client->ReleaseOwnership());

  // The interpreter's own account: the 11.6 mm of its moves (the arcs go to the motion
  // host as the job wrote them), the last layer stored.
  EXPECT_NEAR(lib->FilamentUsed->load(), 11.6, 1e-9);
  EXPECT_EQ(store.GetCurrentLayer(), 1);

  // The host ends at the job's last position; the retraction of 0.8 mm and the
  // unretraction of 0.9 mm leave the extruder 0.1 mm further than the job's E.
  const Json th = (*state->GetObjects({"toolhead", "gcode_move"}))["status"];
  const Json position = th["toolhead"]["position"];
  ASSERT_TRUE(position.is_array() && position.size() == 4) << th.dump();
  EXPECT_NEAR(position[0].get<double>(), 100, 1e-9);
  EXPECT_NEAR(position[1].get<double>(), 140, 1e-9);
  EXPECT_NEAR(position[2].get<double>(), 10, 1e-9);
  EXPECT_NEAR(position[3].get<double>(), 14.1, 1e-9);
  EXPECT_EQ(th["toolhead"]["homed_axes"], "xyz");
  EXPECT_EQ(th["gcode_move"]["speed_factor"], 1.0);

  // Every motor of the board is where the host put it.
  const std::string out = term_.RunGcode("GET_POSITION").value_or("");
  const auto at = out.find("// mcu:");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string mcu = out.substr(at, out.find('\n', at) - at);
  for (const auto& [name, pin] : std::map<std::string, std::string>{{"stepper_x", "PA0"}, {"stepper_y", "PA2"},
                                                                    {"stepper_z", "PA4"}}) {
    EXPECT_EQ(BoardSteps(pin), IntAfter(mcu, name + ":")) << name;
  }
  EXPECT_NEAR(static_cast<double>(BoardSteps("PA6")), 14.1 / kEStep, 1.0);
  // Both heaters were switched off at the end.
  const auto heaters = state->GetHeatersState();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at(kTool).Target, 0);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 0);
}

}  // namespace

// Jobs played through the interpreter into the real zelto on the sample printer's
// simulated board, the way the playback plays them: the queue module on the host's
// socket, a queue client with the playback's move batching, the printer's state
// answered from the host over a connection of its own (as the server's state module
// and bed heat manager do), every line's actions played in order.
#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/hwdata/printer.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_host.h"

namespace e2e {

// The sample printer (`sample_config`, the committed printer.cfg) with its extruder as
// the server's configuration names it: the tool's heater "extruder tool_0" and its motor
// as the shared extruder stepper, the part fan, the probe and forced moves; `extra`
// adds a test's own sections.
inline std::string ServerNamedSamplePrinter(const std::string& sample_config, const std::string& serial,
                                            const std::string& extra = "") {
  std::ifstream in(sample_config);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ReplaceLine(ss.str(), "serial: ", "serial: " + serial);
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
         "\n[force_move]\nenable_force_move: True\n" +
         extra;
}

// The hardware model of that printer: one simple tool head.
inline varnod::hwdata::Printer SamplePrinterModel() {
  varnod::hwdata::Printer p;
  p.Type = 11;
  p.Toolheads = {varnod::hwdata::CreateSingleToolToolhead(std::make_shared<varnod::hwdata::Probe>(), false)};
  p.HeaterBed = varnod::hwdata::HeaterBed{};
  p.ZAxisSteppersAmount = 1;
  p.StandbyPosition = {110, 110, 20};
  p.ServicesFeedrate = 6000;
  p.PrintVolume = {220, 220, 200};
  return p;
}

namespace gh_services = varnod::modules::gcode_handling::services;

class MotionHostState final : public gh_services::HwInteractionApiClient, public gh_services::TableHeatManagerApiClient {
 public:
  // `heaters`: the heater sections the state reports.
  explicit MotionHostState(std::vector<std::string> heaters) : heaters_(std::move(heaters)) {}
  bool Start(const std::string& socket) { return conn_.Start(socket); }

  common::Result<gh_services::HeatersData> GetHeatersState() override {
    const common::Json status = TRY(Query(heaters_));
    gh_services::HeatersData out;
    for (const auto& [name, fields] : status.items()) {
      if (fields.contains("temperature")) {
        out.Heaters[name] = {fields.value("temperature", 0.0), fields.value("target", 0.0)};
      }
    }
    return out;
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return common::Json{{"eventtime", 0}, {"status", TRY(Query(names))}};
  }

  common::Result<gh_services::TableHeaterState> GetState() override {
    // A motion host that has shut down heats nothing again, and the bed wait ignores a
    // refused target by design: without this the job would wait for the bed for ever.
    const common::Json wh = TRY(Query({"webhooks", "heater_bed"}));
    if (wh["webhooks"].value("state", "") == "shutdown") {
      return common::Fail(common::Error("the motion host shut down: " + wh["webhooks"].value("state_message", "")));
    }
    const common::Json bed = wh["heater_bed"];
    const double temperature = bed.value("temperature", 0.0), target = bed.value("target", 0.0);
    gh_services::TableHeaterState s;
    s.UserRequestedTarget = static_cast<int>(target);
    s.Status = target == 0 ? 0 : std::fabs(temperature - target) <= 1 ? 5 : 1;
    return s;
  }
  common::Status SetTemperature(int target) override { return Script(common::Sprintf("M140 S%d", target)); }
  common::Result<double> SetTemperatureImmediately(int target) override {
    RETURN_IF_ERROR(SetTemperature(target));
    return static_cast<double>(target);
  }

 private:
  common::Result<common::Json> Query(const std::vector<std::string>& names) {
    common::Json objects = common::Json::object();
    for (const std::string& n : names) objects[n] = nullptr;
    const common::Json reply =
        conn_.MakeRequest(common::Json{{"method", "objects/query"}, {"params", {{"objects", objects}}}}).Content;
    if (!reply.is_object() || !reply.contains("result")) {
      return common::Fail(common::Error("objects query failed: " + reply.dump()));
    }
    return reply["result"]["status"];
  }
  common::Status Script(const std::string& script) {
    const common::Json reply =
        conn_.MakeRequest(common::Json{{"method", "gcode/script"}, {"params", {{"script", script}}}}).Content;
    if (!reply.is_object() || reply.contains("error")) return common::Fail(common::Error("script failed: " + reply.dump()));
    return common::Ok();
  }

  std::vector<std::string> heaters_;
  varnod::zeltoconn::ZeltoConnection conn_;
};

// Every nozzle carries a PT1000.
class PT1000Sensors final : public gh_services::HeaterSensorWatchDogLocalApiClient {
 public:
  explicit PT1000Sensors(std::vector<std::string> nozzles) : nozzles_(std::move(nozzles)) {}
  common::Result<std::map<std::string, varnod::hwdata::HeaterType>> GetHeatersState() override {
    std::map<std::string, varnod::hwdata::HeaterType> out;
    for (const std::string& n : nozzles_) out.emplace(n, varnod::hwdata::kHeaterPT1000);
    return out;
  }

 private:
  std::vector<std::string> nozzles_;
};

namespace gh = varnod::modules::gcode_handling;

class InterpreterHostTest : public ZeltoHostTest {
 protected:
  InterpreterHostTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    parser_.reset();
    lib_.reset();
    state_.reset();
    client_.reset();
    gate_.reset();
    term_.Close();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  // The sample printer's board with more thermal models, the host on the configuration
  // for the board's address, the oids of the step pins PA0, PA2, PA4 and PA6.
  void StartHost(const std::function<std::string(const std::string& serial)>& config,
                 const std::vector<std::string>& thermal = {}) {
    using namespace std::chrono_literals;
    std::string error;
    board_ = StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    ASSERT_TRUE(board_) << error;
    for (const std::string& model : thermal) ASSERT_EQ(board_->Control("thermal add " + model), "ok") << model;
    Write("printer.cfg", config(board_->Address()));
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6"}) {
      oids_[pin] = board_->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
  }
  // The endstop on `pin` triggers once the motor on `step_pin` has reached `steps`
  // (`compare` "<=" or ">=").
  void BindEndstop(const std::string& pin, const std::string& step_pin, const char* compare, long long steps) {
    ASSERT_EQ(board_->Control("endstop " + pin + " stepper " + std::to_string(oids_.at(step_pin)) + " " + compare + " " +
                              std::to_string(steps)),
              "ok");
  }
  // The probe on PB3, its tip 5 mm above a flat bed at power-up.
  void BindFlatBedProbe() {
    ASSERT_EQ(board_->Control("probe PB3 x 0 " + std::to_string(oids_.at("PA0")) + ":0.0125 y 0 " +
                              std::to_string(oids_.at("PA2")) + ":0.0125 z 5 " + std::to_string(oids_.at("PA4")) +
                              ":0.0025"),
              "ok");
    ASSERT_EQ(board_->Control("bed PB3 flat 0"), "ok");
  }

  // The server's side for `model`: the queue module under `queue_name`, its client with
  // the playback's batching and ownership, the state of `heaters`, PT1000 `nozzles`.
  void ConnectInterpreter(const std::string& queue_name, const varnod::hwdata::Printer& model,
                          const std::vector<std::string>& heaters, const std::vector<std::string>& nozzles) {
    using namespace std::chrono_literals;
    gate_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(queue_name);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = Path("api.sock");
    gate_->Start(0, env);
    client_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi>(queue_name);
    client_->ConfigureMovementBatching(700ms, 300);
    ASSERT_TRUE(client_->AcquireOwnership("gcode-player-e2e"));
    state_ = std::make_shared<MotionHostState>(heaters);
    ASSERT_TRUE(state_->Start(Path("api.sock")));
    gh::ActionsLibServices services;
    services.GCodeQueue = client_;
    services.HWInteractionAPI = state_;
    services.TableHeatManager = state_;
    services.HeaterSensorWD = std::make_shared<PT1000Sensors>(nozzles);
    services.Storage = &store_;
    lib_ = gh::NewActionsLibWith(model, nullptr, services);
    lib_->FilamentUsed = std::make_shared<std::atomic<double>>(0);
    parser_ = std::make_unique<gh::GCodeParser>(gh::CreateGCodeParserTable(model), lib_);
  }

  // Plays the lines `next` gives until it gives none, each numbered as the job's line;
  // `after` sees each line once it was played. A line that fails ends the test.
  void PlayLines(const std::function<std::optional<std::string>()>& next,
                 const std::function<void(const std::string&)>& after = {}) {
    std::uint32_t n = 0;
    for (std::optional<std::string> line = next(); line; line = next()) {
      client_->SetLineNumber(++n);
      const common::Status played = gh::ToDeQueue(parser_->CommandToActions(*line)).Play(lib_.get());
      client_->SetLineNumber(0);
      ASSERT_TRUE(played) << "line " << n << " \"" << *line << "\": " << played.error().Message() << "\n"
                          << ReadText("zelto.log").substr(0, 4000);
      if (after) after(*line);
    }
  }
  // Sends what the client holds back, switches batching off and gives the queue free.
  void Disconnect() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(client_->FlushMovementBatch());
    client_->ConfigureMovementBatching(0ns, 0);
    ASSERT_TRUE(client_->ReleaseOwnership());
  }

  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // X, Y and Z of the board stand where the host's position puts them. The host's
  // position is that of every step it has sent; the board may still be stepping the
  // last moves, so each motor is given a deadline to get there.
  void ExpectMotorsWhereTheHostPutThem() {
    const std::string out = term_.RunGcode("GET_POSITION").value_or("");
    const auto at = out.find("// mcu:");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string mcu = out.substr(at, out.find('\n', at) - at);
    for (const auto& [name, pin] : std::map<std::string, std::string>{{"stepper_x", "PA0"}, {"stepper_y", "PA2"},
                                                                      {"stepper_z", "PA4"}}) {
      const auto key = mcu.find(name + ":");
      ASSERT_NE(key, std::string::npos) << mcu;
      const long long wanted = std::stoll(mcu.substr(key + name.size() + 1));
      long long steps = BoardSteps(pin);
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           steps != wanted && std::chrono::steady_clock::now() < until; steps = BoardSteps(pin)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(steps, wanted) << name;
    }
  }

  std::unique_ptr<SimBoard> board_;
  Terminal term_;
  std::map<std::string, int> oids_;
  varnod::storage::Storage store_;
  std::shared_ptr<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue> gate_;
  std::shared_ptr<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueueApi> client_;
  std::shared_ptr<MotionHostState> state_;
  std::shared_ptr<gh::ActionsLib> lib_;
  std::unique_ptr<gh::GCodeParser> parser_;
};

}  // namespace e2e

// The printer of the services module's end-to-end test and benchmarks: the printer
// server in a private world on the real zelto, which drives a simulated board whose
// heaters are thermal plants (printer type 14: two nozzles on one head, the bed, the
// chamber), on corexy axes that the printer's own homing finds: X and Y by stall
// detection against endstops that follow the board's motors, Z with the probe on a flat
// bed. The head carries a plain probe in place of type 14's load cell: the load cell's
// calibration in the Z homing measures the jerks of a shaken head, which the simulated
// load cell does not feel.
//
// The physical model of the board: the motors start at 0; the Y end lies where motor B
// has turned 20 mm forward (Y toward its minimum turns B forward), the X end where motor
// A has turned 40 mm back, so the Y homing never reaches the X end; the probe's tip
// starts 5 mm above the bed.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/services/module/services_queue.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace e2e::services {

using common::Json;
using namespace std::chrono_literals;

inline constexpr char kLog[] = "/tmp/dravserver.log";
inline constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/services.cfg";
inline constexpr int kLogger = 28711, kPlayer = 28715, kHwInteraction = 28718;
// The test's services module: a port outside the server's module list.
inline constexpr int kServicesPort = 29720;
// The services module runs in the test process, and a G-code queue is reached only
// within its process: the test's own queue module, under this name, on the motion
// host's socket.
inline constexpr char kQueueName[] = "e2e-services-queue";
inline constexpr char kTool0[] = "extruder tool_0";
inline constexpr int kHeatTarget = 60;

inline std::string Stepper(const std::string& axis, const std::string& step, const std::string& dir,
                           const std::string& endstop, int max) {
  return "\n[stepper_" + axis + "]\nstep_pin: " + step + "\ndir_pin: " + dir +
         "\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: " + endstop +
         "\nposition_endstop: 0\nposition_min: -50\nposition_max: " + std::to_string(max) + "\nhoming_speed: 20\n";
}

// Steps of every axis motor (rotation distance 40 mm, 16 microsteps of 200 steps).
inline constexpr double kAxisStep = 40.0 / 3200;

// The printer model of the tests' services module: type 14 with the plain probe (see
// above) and the world's one Z motor in place of four.
inline varnod::hwdata::Printer ProbedType14() {
  varnod::hwdata::Printer p = varnod::hwdata::PrinterFactories().at(14)();
  p.Toolheads = {varnod::hwdata::CreateJetSwitchToolhead(std::make_shared<varnod::hwdata::Probe>(), false)};
  p.ZAxisSteppersAmount = 1;
  return p;
}

// Type 14's heaters and jet switch on corexy axes.
inline std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string nozzle = "nozzle_diameter: 0.4\nfilament_diameter: 1.75\n" + pt1000 +
                             "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n"
                             "min_temp: -273.15\nmax_temp: 400\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 20\n"
         "max_z_accel: 100\n" +
         Stepper("x", "PA0", "PA1", "PB0", 1000) + Stepper("y", "PA2", "PA3", "PB1", 1000) +
         Stepper("z", "PA4", "PA5", "PB2", 700) +
         "\n[probe]\npin: PB3\nz_offset: 0\nspeed: 5\nlift_speed: 10\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" + nozzle +
         "\n[extruder tool_1]\nheater_pin: PA12\nsensor_pin: PC2\n" + nozzle +
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + "min_temp: -273.15\nmax_temp: 400\n"
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n"
         // The jet switch of the head: what a tool change drives.
         "\n[extruder_stepper shared_extruder_stepper]\nextruder:\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\n"
         "rotation_distance: 24.5\n"
         "\n[output_pin TH0_PWR]\npin: PB6\nvalue: 1\nshutdown_value: 1\n"
         "\n[output_pin TH0_SW]\npin: PB5\nvalue: 0\nshutdown_value: 0\n"
         "\n[force_move]\nenable_force_move: True\n";
}

inline std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30s);
  httplib::Result r = method == "GET"   ? cli.Get(path)
                      : method == "PUT" ? cli.Put(path, body, "application/json")
                                        : cli.Post(path, body, "application/json");
  if (!r) return {0, Json()};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

inline Json Heaters() {
  const auto [status, body] = Call(kHwInteraction, "GET", "/heaters");
  return status == 200 && body.is_object() && body.contains("heaters") ? body["heaters"] : Json::object();
}
inline double Target(const std::string& heater) { return Heaters()[heater].value("target", -1.0); }

inline Json MotionHost(const std::string& method, const Json& params = Json::object()) {
  varnod::zeltoconn::ZeltoConnection conn;
  if (!conn.Start("/tmp/zelto.sock")) return Json();
  return conn.MakeRequest({{"method", method}, {"params", params}}).Content;
}
inline Json Toolhead() {
  const Json reply = MotionHost("objects/query", {{"objects", {{"toolhead", nullptr}}}});
  return reply.contains("result") ? reply["result"]["status"]["toolhead"] : Json::object();
}

// The events of source 83 in the server's event log.
inline std::vector<Json> ServiceEvents() {
  const auto [status, body] = Call(kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}}.dump());
  std::vector<Json> out;
  if (status != 200 || !body.is_object() || !body["events"].is_array()) return out;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 83) out.push_back(e);
  }
  return out;
}
inline bool HasEvent(std::uint32_t code) {
  for (const Json& e : ServiceEvents()) {
    if (e.value("code", 0u) == code) return true;
  }
  return false;
}


// The board, its boot loader and the server, started anew for each test or benchmark;
// `nozzle_plant` is the thermal plant of both nozzles.
class PrinterWorld {
 public:
  // Enters the private world once per process; false (with the reason) when refused.
  static bool Enter(std::string* why) {
    static bool entered = false;
    static std::string reason;
    static bool done = false;
    if (!done) {
      done = true;
      entered = EnterPrivateWorld(&reason, {ZELTO_PATH, SIM_MCU_PATH}) &&
                InstallMotionHost(WorldProgram(ZELTO_PATH), kPrinterConfig, &reason);
    }
    *why = reason;
    return entered;
  }

  // Starts the board, its boot loader and the server with the configuration that
  // `config` writes for the board's port (a world with more hardware adds sections).
  common::Status Start(const std::string& nozzle_plant = "gain=250 tau=4 dead=0.2",
                       std::string (*config)(int board_port) = PrinterConfig) {
    ResetWorld();
    auto started = StartBoardBootloader(R"({"state":"ok","serial":"E2E-65","mileage":1,"print_time":2,"hwcfg":1})");
    if (!started) return common::Fail(started.error());
    bootloader_ = std::move(*started);
    // The board records what it is given, for the oids of the axis motors.
    SimBoardOptions o;
    o.program = WorldProgram(SIM_MCU_PATH);
    o.transport = "udp";
    o.control_path = "/tmp/board-control.sock";
    o.input = false;
    o.record = true;
    board_ = std::make_unique<SimBoard>(o);
    if (!board_->Started() || board_->Port() <= 0) return common::Fail(common::Error("simulated board: " + board_->Error()));
    for (const std::string& c : {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 " + nozzle_plant,
                                 "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25 " + nozzle_plant,
                                 std::string("thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25 gain=60 tau=8"),
                                 std::string("thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25"),
                                 std::string("thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6")}) {
      if (const std::string answer = board_->Control(c); answer != "ok") return common::Fail(common::Error(c + ": " + answer));
    }
    std::ofstream(kPrinterConfig) << config(board_->Port());
    server_ = Spawn({VarnodPath(), "--server"});
    if (server_ <= 0) return common::Fail(common::Error("the server did not start"));
    if (!WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s)) {
      return common::Fail(common::Error("the server did not come up: " + ReadFile(kLog) + ReadFile("/tmp/mechanic.log")));
    }
    if (!WaitFor([] {
          const Json st = MotionHost("objects/query", {{"objects", {{"webhooks", nullptr}}}});
          return st.contains("result") && st["result"]["status"]["webhooks"].value("state", "") == "ready";
        }, 60s)) {
      return common::Fail(common::Error("the motion host is not ready: " + ReadFile("/tmp/mechanic.log")));
    }
    RETURN_IF_ERROR(BindEndstopsAndProbe());
    if (!WaitFor([] { return Heaters().contains(kTool0); }, 30s)) {
      return common::Fail(common::Error("no heater states: " + ReadFile(kLog)));
    }
    queue_ = std::make_shared<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue>(kQueueName);
    varnod::env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = "/tmp/zelto.sock";
    queue_->Start(0, env);
    return common::Ok();
  }

  void Stop() {
    oids_.clear();
    queue_.reset();
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    bootloader_.reset();
    ResetWorld();
  }

  SimBoard& Board() { return *board_; }

  // "value" and "duty" of an output pin of the board; nothing when it cannot be read.
  std::optional<std::pair<int, double>> Pin(const std::string& pin) {
    std::istringstream in(board_->Control("query pin " + pin));
    std::string word, name, value, duty;
    if (!(in >> word >> name >> value >> duty) || word != "pin" || !value.starts_with("value=") ||
        !duty.starts_with("duty=")) {
      return std::nullopt;
    }
    return std::pair{std::stoi(value.substr(6)), std::stod(duty.substr(5))};
  }
  // The position of the stepper on `step_pin`, in steps; nothing when it has none.
  // The oid is looked up in the board's record once: the record grows with every
  // command, and a long run makes a later search slow.
  std::optional<long> StepperPosition(const std::string& step_pin) {
    auto known = oids_.find(step_pin);
    if (known == oids_.end()) known = oids_.emplace(step_pin, board_->StepperOid(step_pin)).first;
    const int oid = known->second;
    if (oid < 0) return std::nullopt;
    std::istringstream in(board_->Control("query stepper " + std::to_string(oid)));
    std::string word, id, pos;
    if (!(in >> word >> id >> pos) || word != "stepper" || !pos.starts_with("pos=")) return std::nullopt;
    return std::stol(pos.substr(4));
  }

 private:
  // Once the motion host has configured the board: the axis ends and the probe of the
  // physical model above.
  common::Status BindEndstopsAndProbe() {
    std::map<std::string, int> oids;
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids[pin] = board_->StepperOid(pin);
      if (oids[pin] < 0) return common::Fail(common::Error(std::string("no stepper on ") + pin + " in the board's record"));
    }
    const std::string step = ":" + std::to_string(kAxisStep);
    for (const std::string& c :
         {"endstop PB0 stepper " + std::to_string(oids["PA0"]) + " <= " + std::to_string(std::lround(-40 / kAxisStep)),
          "endstop PB1 stepper " + std::to_string(oids["PA2"]) + " >= " + std::to_string(std::lround(20 / kAxisStep)),
          "probe PB3 x 0 " + std::to_string(oids["PA0"]) + step + " y 0 " + std::to_string(oids["PA2"]) + step + " z 5 " +
              std::to_string(oids["PA4"]) + step,
          std::string("bed PB3 flat 0")}) {
      if (const std::string answer = board_->Control(c); answer != "ok") return common::Fail(common::Error(c + ": " + answer));
    }
    return common::Ok();
  }

  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<SimBoard> board_;
  pid_t server_ = -1;
  std::shared_ptr<varnod::modules::zelto_gcode_queue::ZeltoGcodeQueue> queue_;
  std::map<std::string, int> oids_;
};

// The words that make a board model of the head follow it through the corexy motors
// (X = (A + B) / 2, Y = (A - B) / 2) with the head at (x, y) where the motors stand now:
// "x ORIGIN TERMS y ORIGIN TERMS"; empty when the motors cannot be read.
inline std::string HeadFrameAt(PrinterWorld& w, double x, double y) {
  const auto a = w.StepperPosition("PA0"), b = w.StepperPosition("PA2");
  if (!a || !b) return "";
  const double h = kAxisStep / 2;
  const double ax = static_cast<double>(*a) * h, bx = static_cast<double>(*b) * h;
  const std::string oa = std::to_string(w.Board().StepperOid("PA0")), ob = std::to_string(w.Board().StepperOid("PA2"));
  const std::string hs = std::to_string(h);
  return "x " + std::to_string(x - ax - bx) + " " + oa + ":" + hs + "," + ob + ":" + hs + " y " +
         std::to_string(y - ax + bx) + " " + oa + ":" + hs + "," + ob + ":-" + hs;
}

// The p-th quantile (0 to 1) of `samples`; 0 for none.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

// The services G-code queue of the world's motion host, owned by "services", with the
// head set at X100 Y100 Z5 (the benchmarks move from there without homing).
inline common::Result<std::shared_ptr<varnod::modules::services::ServicesGCodeQueue>> OwnedServicesQueue() {
  auto queue = varnod::modules::services::CreateSGQ(kQueueName);
  RETURN_IF_ERROR(queue->AcquireOwnership("services"));
  (void)queue->SendLine("SET_KINEMATIC_POSITION X=100 Y=100 Z=5");
  return queue;
}

}  // namespace e2e::services

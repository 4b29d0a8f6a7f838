// The printer server's heater safety against the real motion host: zelto drives a
// simulated board whose heaters and sensors are thermal plants, and the server's own
// modules watch them. A sensor that the board's control socket opens or shorts during a
// calibration is caught by the server's heater checker, which stops the motion host and
// ends the server; a motion host that is killed and started again gets its heater
// subscription back, so the heater cache follows the heaters again.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kCrashFile[] = "/tmp/dravserver-horrible-crash.log";
constexpr const char* kMotionHost = e2e::kInstalledMotionHost;
// The running processes of the installed motion host.
std::vector<pid_t> MotionHosts() { return e2e::ProcessesOf(kMotionHost); }
constexpr const char* kStartScript = e2e::kMotionHostStartScript;
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print-safety.cfg";
const std::vector<std::string> kMotionHostArgs = {"/tmp/.c", "-I", "/tmp/printer.serial", "-l",
                                                  "/tmp/mechanic.log", "-a", "/tmp/zelto.sock"};
constexpr int kHwInteraction = 28718;
constexpr int kHeaterWatchdog = 28721;
constexpr int kPidCalibrator = 28722;

// The heaters of the printer type the board reports (type 14: two nozzles on one head,
// a chamber, the bed and the radiator sensor), each a PT1000 as the server's generated
// configuration sets them up, without range limits of the motion host's own. The motion
// host's heating check is set out of reach too (it would catch a shorted sensor of a
// heating nozzle within a second as well), so that the server's checker is the one
// that stops the heater.
std::string PrinterConfig(int board_port) {
  const std::string unlimited = "min_temp: -273.15\nmax_temp: 99999999.9\n";
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\nheater_pin: PA10\nsensor_pin: PC0\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n" + unlimited +
         "\n[verify_heater tool_0]\nmax_error: 1000000\n"
         "\n[extruder tool_1]\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\nheater_pin: PA12\nsensor_pin: PC2\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n" + unlimited +
         "\n[verify_heater tool_1]\nmax_error: 1000000\n"
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + unlimited;
}

std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10s);
  auto r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  if (!r) return {0, Json()};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

// The heater cache of the motion-host state module.
Json Heaters() {
  const auto [status, body] = Call(kHwInteraction, "GET", "/heaters");
  return status == 200 && body.is_object() && body.contains("heaters") ? body["heaters"] : Json();
}

// One request straight to the motion host on a connection of the test's own.
Json MotionHost(const std::string& method, const Json& params = Json::object()) {
  varnod::zeltoconn::ZeltoConnection conn;
  if (!conn.Start("/tmp/zelto.sock")) return Json();
  return conn.MakeRequest({{"method", method}, {"params", params}}).Content;
}

std::string MotionHostState(const char* field) {
  const Json reply = MotionHost("objects/query", {{"objects", {{"webhooks", nullptr}}}});
  const Json* v = &reply;
  for (const char* key : {"result", "status", "webhooks", field}) {
    if (!v->is_object() || !v->contains(key)) return "";
    v = &(*v)[key];
  }
  return v->is_string() ? v->get<std::string>() : "";
}

class PrintSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-41","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);

    auto board = e2e::StartUdpBoard(e2e::WorldProgram(SIM_MCU_PATH),
                                    {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=4 dead=0.2",
                                     "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25 gain=250 tau=4 dead=0.2",
                                     "thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25 gain=60 tau=8",
                                     "thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6"});
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    std::ofstream(kPrinterConfig) << PrinterConfig(board_->Port());

    server_ = e2e::Spawn({e2e::VarnodPath(), "--server"});
    ASSERT_GT(server_, 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kLog) << ReadFile("/tmp/mechanic.log");
    // The watchdog knows every nozzle's sensor once the heater cache has them.
    ASSERT_TRUE(WaitFor([] {
      const auto [status, kinds] = Call(kHeaterWatchdog, "GET", "/state");
      return status == 200 && kinds.is_object() && kinds.value("extruder tool_0", "") == "PT1000" &&
             kinds.value("extruder tool_1", "") == "PT1000";
    }, 60s)) << ReadFile(kLog);
  }

  void TearDown() override {
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  // Starts a calibration of the nozzle, which holds the checker's lock while it runs.
  void StartCalibration(const std::string& tool) {
    ASSERT_TRUE(WaitFor([&] {
      return Call(kPidCalibrator, "POST", "/start", Json{{"HeaterName", tool}, {"Target", 60}}.dump()).first == 200;
    }, 30s)) << ReadFile(kLog);
  }

  void ExpectTheCheckerStops(const std::string& tool, const std::string& fault);

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
  pid_t server_ = -1;
};

// A nozzle whose sensor fails while its calibration holds the checker's lock: the checker
// stops the motion host first, then the server ends with its panic.
void PrintSafety::ExpectTheCheckerStops(const std::string& tool, const std::string& fault) {
  StartCalibration(tool);
  const std::string section = "extruder " + tool;
  ASSERT_TRUE(WaitFor([&] { return Heaters()[section].value("target", 0.0) == 60; }, 20s)) << ReadFile(kLog);
  ASSERT_EQ(board_->Control(fault), "ok");

  ASSERT_NE(e2e::WaitExit(server_, 30), -1) << ReadFile(kLog);
  const std::string log = ReadFile(kLog);
  EXPECT_NE(log.find("[HSWD:EMRG] "), std::string::npos) << log;
  EXPECT_TRUE(WaitFor([] { return ReadFile(kCrashFile).find("panic: ") != std::string::npos; }, 10s));
  const std::string crash = ReadFile(kCrashFile);
  EXPECT_NE(crash.find("panic: Температура нагревателя " + section + " вышла за рабочий предел - "), std::string::npos)
      << crash << log;
  // Stopped by the emergency stop: the motion host's own message for it, or the board's
  // when the board's report of the stop comes first.
  EXPECT_EQ(MotionHostState("state"), "shutdown");
  const std::string message = MotionHostState("state_message");
  EXPECT_TRUE(message.rfind("Shutdown due to webhooks request", 0) == 0 ||
              message.rfind("MCU 'mcu' shutdown: Command request", 0) == 0)
      << message;
}

TEST_F(PrintSafety, AnOpenSensorOfACalibratingNozzleStopsThePrinter) {
  ExpectTheCheckerStops("tool_0", "thermal fault PC0 open");
}

TEST_F(PrintSafety, AShortedSensorOfACalibratingNozzleStopsThePrinter) {
  ExpectTheCheckerStops("tool_1", "thermal fault PC2 short");
}

TEST_F(PrintSafety, AMotionHostKilledAndStartedAgainIsSubscribedAgain) {
  ASSERT_TRUE(WaitFor([] { return Heaters().contains("extruder tool_0"); }, 20s));
  const auto hosts = MotionHosts();
  ASSERT_EQ(hosts.size(), 1u);

  // Killed: nothing is known of the heaters any more.
  ASSERT_EQ(::kill(hosts[0], SIGKILL), 0);
  EXPECT_TRUE(WaitFor([] { return Heaters().is_object() && Heaters().empty(); }, 10s)) << Heaters().dump();

  // Started again as the launcher starts it: the cache fills again and follows a heater
  // that the new motion host heats.
  std::vector<std::string> relaunch = {kStartScript};
  relaunch.insert(relaunch.end(), kMotionHostArgs.begin(), kMotionHostArgs.end());
  ASSERT_GT(e2e::Spawn(relaunch), 0);
  ASSERT_TRUE(WaitFor([] { return MotionHostState("state") == "ready"; }, 60s)) << ReadFile("/tmp/mechanic.log");
  ASSERT_TRUE(WaitFor([] { return Heaters().contains("extruder tool_1"); }, 20s)) << ReadFile(kLog);
  const double before = Heaters()["extruder tool_1"].value("temperature", 0.0);
  const Json heat = MotionHost("gcode/script", {{"script", "SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=80"}});
  ASSERT_TRUE(heat.contains("result")) << heat.dump();
  EXPECT_TRUE(WaitFor([] { return Heaters()["extruder tool_1"].value("target", 0.0) == 80; }, 10s)) << Heaters().dump();
  EXPECT_TRUE(WaitFor([&] { return Heaters()["extruder tool_1"].value("temperature", 0.0) > before + 10; }, 30s))
      << Heaters().dump();
  // The server survived the restart.
  EXPECT_EQ(e2e::WaitExit(server_, 0), -1) << ReadFile(kLog);
  EXPECT_NE(ReadFile(kLog).find("[hw] motion-host connection lost: heater states are unknown until it is back"),
            std::string::npos);
}

}  // namespace

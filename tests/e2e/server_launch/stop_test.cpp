// A server that goes while the printer heats leaves no heater on: the real server on the
// real motion host and the simulated board of printer type 14, its nozzles, bed and
// chamber heating and its fans running, is stopped (SIGTERM) or killed (SIGKILL). Within
// 5 s every heater's target and every fan's speed at the motion host is 0, and so is
// the duty of their pins at the board; a stop while a heat-up wait holds the motion
// host's G-code lock, before the first or before the second switch-off script, ends in
// its emergency stop, which leaves the board's pins off. A stop, early or late, leaves
// no crash handler behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/type14_config.h"

namespace {

using common::Json;
using e2e::LogTail;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr char kConfig[] = "/usr/lib/dravik/zelto/stop.cfg";
constexpr char kSocket[] = "/tmp/zelto.sock";
// The fans of the generated configuration on pins of their own: the part fan and the
// chamber's recirculation and intake fans. The part fan's M107 runs as before until a
// test sets its `hold`: the next M107 then first does what a print's heat-up does
// between the stop's two switch-off scripts, heating tool 0 again and waiting for a
// temperature it never reaches while it holds the G-code lock.
constexpr char kFans[] =
    "\n[fan]\npin: PF0\n\n[fan_generic recirculation]\npin: PF1\n\n[fan_generic intake]\npin: PF2\n"
    "\n[gcode_macro M107]\nrename_existing: M107.1\nvariable_hold: 0\ngcode:\n"
    "  {% if hold %}\n"
    "    SET_GCODE_VARIABLE MACRO=M107 VARIABLE=hold VALUE=0\n"
    "    SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=90\n"
    "    TEMPERATURE_WAIT SENSOR=tool_0 MINIMUM=300\n"
    "  {% endif %}\n"
    "  M107.1\n";
constexpr char kFramBoot[] = R"({"state":"ok","serial":"E2E-STOP","mileage":1,"print_time":2,"hwcfg":1})";

// Every heater and fan of the configuration, by the motion host's object name, with the
// member that says whether it is on and its pin on the board.
struct Output {
  const char* object;
  const char* member;
  const char* pin;
};
constexpr Output kOutputs[] = {
    {"extruder tool_0", "target", "PA10"},        {"extruder tool_1", "target", "PA12"},
    {"heater_bed", "target", "PA11"},             {"heater_generic chamber", "target", "PA13"},
    {"fan", "speed", "PF0"},                      {"fan_generic recirculation", "speed", "PF1"},
    {"fan_generic intake", "speed", "PF2"},
};
// The bed is heated as the server heats it, through its bed heat manager, which holds
// the bed's target at the motion host to its own.
constexpr char kHeatAndFans[] =
    "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=80\n"
    "SET_HEATER_TEMPERATURE HEATER=tool_1 TARGET=70\n"
    "SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40\n"
    "M106 S255\n"
    "SET_FAN_SPEED FAN=recirculation SPEED=0.6\n"
    "SET_FAN_SPEED FAN=intake SPEED=1";

Json MotionHost(const std::string& method, const Json& params = Json::object(),
                std::chrono::milliseconds within = 10s) {
  varnod::zeltoconn::ZeltoConnection conn;
  if (!conn.Start(kSocket)) return Json();
  const auto reply = conn.MakeRequestUntil({{"method", method}, {"params", params}},
                                           std::chrono::steady_clock::now() + within);
  return reply ? reply->Content : Json();
}

// What the motion host reports of every output; absent while it does not answer.
std::map<std::string, double> AtTheMotionHost() {
  Json objects = Json::object();
  for (const Output& o : kOutputs) objects[o.object] = nullptr;
  const Json reply = MotionHost("objects/query", {{"objects", objects}});
  std::map<std::string, double> out;
  if (!reply.contains("result")) return out;
  const Json& status = reply["result"]["status"];
  for (const Output& o : kOutputs) {
    if (status.contains(o.object) && status[o.object].contains(o.member) && status[o.object][o.member].is_number()) {
      out[o.object] = status[o.object][o.member].get<double>();
    }
  }
  return out;
}

// The duty of every output's pin at the board.
std::map<std::string, double> AtTheBoard(e2e::SimBoard& board) {
  std::map<std::string, double> out;
  for (const Output& o : kOutputs) {
    const std::string answer = board.Control(std::string("query pin ") + o.pin);
    const auto at = answer.find("duty=");
    if (at != std::string::npos) out[o.pin] = std::stod(answer.substr(at + 5));
  }
  return out;
}

bool AllOff(const std::map<std::string, double>& values) {
  if (values.size() != std::size(kOutputs)) return false;
  for (const auto& [name, value] : values) {
    if (value != 0.) return false;
  }
  return true;
}

std::string Text(const std::map<std::string, double>& values) {
  Json j = Json::object();
  for (const auto& [name, value] : values) j[name] = value;
  return j.dump();
}

int ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  int ppid = -1;
  if (close != std::string::npos) std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
  return ppid;
}

// The private world with the motion host installed, once per test program.
bool WorldReady(std::string* why) {
  static std::string reason;
  static const bool ready = e2e::EnterPrivateWorld(&reason, {ZELTO_PATH, SIM_MCU_PATH}) &&
                            e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kConfig, &reason);
  *why = reason;
  return ready;
}

bool NoProgramLeft() { return e2e::ProcessesOf(e2e::VarnodPath()).empty(); }

class ServerStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ready_ = WorldReady(&why_); }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto printer = e2e::StartReadyPrinter(
        e2e::WorldProgram(SIM_MCU_PATH), kFramBoot, kConfig, [](int port) { return e2e::Type14Config(port, "", kFans); });
    ASSERT_TRUE(printer) << printer.error().Message();
    printer_ = std::move(*printer);
    // The server is this process's child; its crash handler is the server's.
    for (pid_t pid : e2e::ProcessesOf(e2e::VarnodPath())) {
      if (ParentOf(pid) == ::getpid()) server_ = pid;
    }
    ASSERT_GT(server_, 0) << "the server is not among the program's processes";
    for (pid_t pid : e2e::ProcessesOf(e2e::VarnodPath())) {
      if (ParentOf(pid) == server_) handler_ = pid;
    }
    ASSERT_GT(handler_, 0) << "the server's crash handler does not run";
  }
  void TearDown() override {
    printer_ = {};
    if (ready_) e2e::ResetWorld();
  }

  // Heats every heater and runs every fan, and waits until the first nozzle is hot.
  void HeatUp() {
    const Json reply = MotionHost("gcode/script", {{"script", kHeatAndFans}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    httplib::Client resolver("127.0.0.1", 28710);
    const auto table = resolver.Post("/", "", "application/json");
    ASSERT_TRUE(table && table->status == 200) << "the resolver does not answer";
    const int bed_port = Json::parse(table->body).value("table-heat-manager", 0);
    ASSERT_GT(bed_port, 0) << table->body;
    const auto bed = httplib::Client("127.0.0.1", bed_port).Post("/set_target", "50", "application/json");
    ASSERT_TRUE(bed && bed->status == 200) << "the bed heat manager refused the target";
    std::map<std::string, double> now;
    ASSERT_TRUE(WaitFor([&] {
      now = AtTheMotionHost();
      for (const auto& [name, value] : now) {
        if (value == 0.) return false;
      }
      return now.size() == std::size(kOutputs);
    }, 30s)) << Text(now);
    ASSERT_TRUE(WaitFor([] {
      const Json r = MotionHost("objects/query", {{"objects", {{"extruder tool_0", nullptr}}}});
      return r.contains("result") && r["result"]["status"]["extruder tool_0"].value("temperature", 0.) > 50.;
    }, 60s)) << "the first nozzle does not heat";
    ASSERT_FALSE(AllOff(AtTheBoard(*printer_.board))) << "nothing on at the board: " << Text(AtTheBoard(*printer_.board));
  }

  // Every output off at the motion host and at the board within 5 s.
  void ExpectEverythingOff(const std::string& how) {
    std::map<std::string, double> host, board;
    EXPECT_TRUE(WaitFor([&] { return AllOff(host = AtTheMotionHost()); }, 5s))
        << how << ": at the motion host " << Text(host) << "\n" << ReadFile(e2e::kServerLog);
    EXPECT_TRUE(WaitFor([&] { return AllOff(board = AtTheBoard(*printer_.board)); }, 5s))
        << how << ": at the board " << Text(board);
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  e2e::ReadyPrinter printer_;
  pid_t server_ = -1;
  pid_t handler_ = -1;
};

TEST_F(ServerStop, AStoppedServerSwitchesEveryHeaterAndFanOffBeforeItEnds) {
  ASSERT_NO_FATAL_FAILURE(HeatUp());
  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  ExpectEverythingOff("after SIGTERM");
  const int status = e2e::WaitExit(server_, 10);
  ASSERT_NE(status, -1) << "the server still runs";
  // Ended by the signal, as it would have been without the stop.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  EXPECT_TRUE(e2e::LogShows("Stop requested by SIGTERM", 10)) << ReadFile(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[stop] heaters switched off (TURN_OFF_HEATERS)", 10));
  EXPECT_TRUE(e2e::LogShows("[stop] fans at 0: M107; SET_FAN_SPEED FAN=recirculation SPEED=0; "
                            "SET_FAN_SPEED FAN=intake SPEED=0", 10));
  EXPECT_TRUE(e2e::LogShows("Stop done; the server exits", 10));
  // The motion host the server started runs on, for the next server.
  EXPECT_TRUE(MotionHost("info").contains("result"));
}

TEST_F(ServerStop, TheCrashHandlerOfAKilledServerSwitchesEveryHeaterAndFanOff) {
  ASSERT_NO_FATAL_FAILURE(HeatUp());
  ASSERT_EQ(::kill(server_, SIGKILL), 0);
  ExpectEverythingOff("after SIGKILL");
  EXPECT_TRUE(e2e::LogShows("[panic-handler] heaters switched off (TURN_OFF_HEATERS)", 10)) << ReadFile(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[panic-handler] сервер завершился без аварийного отчёта", 10));
  EXPECT_TRUE(WaitFor(NoProgramLeft, 10s)) << "the crash handler did not end";
}

// A service manager's stop reaches the server and its crash handler at once: the server
// switches off and ends by the signal, and the handler outlives it to switch off once
// more and then ends by itself.
TEST_F(ServerStop, AStopOfTheServerAndItsCrashHandlerEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(HeatUp());
  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  ASSERT_EQ(::kill(handler_, SIGTERM), 0);
  ExpectEverythingOff("after SIGTERM to both");
  const int status = e2e::WaitExit(server_, 10);
  ASSERT_NE(status, -1) << "the server still runs";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  // The handler is this process's once its server is gone.
  const int handler = e2e::WaitExit(handler_, 15);
  EXPECT_TRUE(handler != -1 && WIFEXITED(handler) && WEXITSTATUS(handler) == 0)
      << "the crash handler's wait status " << handler << "\n" << LogTail(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[panic-handler] сервер завершился без аварийного отчёта", 10));
}

// A heat-up wait holds the motion host's G-code lock until its temperature is reached,
// so no script runs meanwhile: the stop asks for the emergency stop instead, and the
// board's pins go off all the same.
TEST_F(ServerStop, AStopDuringAHeatUpWaitEndsInTheEmergencyStop) {
  ASSERT_NO_FATAL_FAILURE(HeatUp());
  auto wait = std::async(std::launch::async, [] {
    return MotionHost("gcode/script", {{"script", "TEMPERATURE_WAIT SENSOR=tool_0 MINIMUM=300"}}, 60s);
  });
  // The wait holds the lock once a plain line is no longer answered.
  ASSERT_TRUE(WaitFor([] { return MotionHost("gcode/script", {{"script", "M105"}}, 1s).is_null(); }, 30s))
      << "the heat-up wait did not hold the G-code lock";
  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  std::map<std::string, double> board;
  EXPECT_TRUE(WaitFor([&] { return AllOff(board = AtTheBoard(*printer_.board)); }, 5s)) << Text(board);
  EXPECT_TRUE(e2e::LogShows("[stop] emergency stop done", 10)) << ReadFile(e2e::kServerLog);
  EXPECT_NE(e2e::WaitExit(server_, 10), -1) << "the server still runs";
  wait.wait();
}

// The second switch-off script (the fans, then the heaters once more) waits behind a
// heat-up that started after the first: the heater it set is left on unless the stop
// asks for the emergency stop as well, within its own deadline.
TEST_F(ServerStop, AStopWhoseFansScriptIsHeldEndsInTheEmergencyStop) {
  ASSERT_NO_FATAL_FAILURE(HeatUp());
  const Json armed = MotionHost("gcode/script", {{"script", "SET_GCODE_VARIABLE MACRO=M107 VARIABLE=hold VALUE=1"}});
  ASSERT_TRUE(armed.contains("result")) << armed.dump();
  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  std::map<std::string, double> board;
  EXPECT_TRUE(WaitFor([&] { return AllOff(board = AtTheBoard(*printer_.board)); }, 5s)) << Text(board);
  EXPECT_TRUE(e2e::LogShows("[stop] heaters switched off (TURN_OFF_HEATERS)", 10)) << LogTail(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[stop] fans not switched off", 10)) << LogTail(e2e::kServerLog);
  EXPECT_TRUE(e2e::LogShows("[stop] emergency stop done", 10)) << LogTail(e2e::kServerLog);
  EXPECT_NE(e2e::WaitExit(server_, 10), -1) << "the server still runs";
}

// A server stopped in its first moments, before or just after it started its crash
// handler, is gone before the handler's first step or soon after: the handler knows it
// as gone all the same and ends, so no handler keeps the crash handler's port from the
// next server. (The Test build starts the handler about 100 ms after the server's start;
// the last row hits the handler's start wherever it falls.)
TEST(ServerEarlyStop, AServerStoppedInItsFirstMomentsLeavesNoCrashHandler) {
  std::string why;
  if (!WorldReady(&why)) GTEST_SKIP() << "no private world: " << why;
  const struct {
    const char* when;
    std::optional<std::chrono::milliseconds> after;  // nothing: as soon as its handler runs
  } stops[] = {
      {"20 ms after its start", 20ms},
      {"100 ms after its start", 100ms},
      {"1 s after its start", 1000ms},
      {"as its crash handler starts", std::nullopt},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.when);
    e2e::ResetWorld();
    auto bootloader = e2e::StartBoardBootloader(kFramBoot);
    ASSERT_TRUE(bootloader) << bootloader.error().Message();
    auto board = e2e::StartUdpBoard(e2e::WorldProgram(SIM_MCU_PATH), e2e::Type14Thermals());
    ASSERT_TRUE(board) << board.error().Message();
    std::ofstream(kConfig) << e2e::Type14Config((*board)->Port(), "", kFans);
    const auto started = std::chrono::steady_clock::now();
    const pid_t server = e2e::Spawn({e2e::VarnodPath(), "--server"});
    ASSERT_GT(server, 0);
    if (stop.after) {
      // The stop's moment is what this row is about, not a wait for a state.
      std::this_thread::sleep_until(started + *stop.after);
    } else {
      // Polled more often than WaitFor does: the handler's own start takes only tens of ms.
      while (e2e::ProcessesOf(e2e::VarnodPath()).size() < 2) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, 60s) << "the crash handler did not start";
        std::this_thread::sleep_for(1ms);
      }
    }
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    ASSERT_NE(e2e::WaitExit(server, 10), -1) << "the server still runs";
    EXPECT_TRUE(WaitFor(NoProgramLeft, 10s)) << "a crash handler is left\n" << LogTail(e2e::kServerLog);
    board->reset();
    bootloader->reset();
  }
  e2e::ResetWorld();
}

}  // namespace

// A print resumed after a power loss, end to end: the real server prints a job of more
// than 70 000 lines on the real zelto against the simulated board; the board's supply
// fails in the middle of the job's second layer (the board writes its power-loss dump
// and falls silent) and the server and the motion host die with it. After the power
// comes back and the server starts again, power-loss restore offers the model restore
// and restarts the print at the line that was executing, although the dump kept only
// the low 16 bits of its number. The restarted print homes X and Y (stall homing,
// played against endstops that the board derives from its motors' positions) and plays
// on to the job's end.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

using namespace std::chrono_literals;
using common::Json;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kMotionHostLog[] = "/tmp/mechanic.log";
constexpr char kMotionHost[] = "/usr/lib/dravik/zelto/zelto";
constexpr char kStartScript[] = "/usr/lib/dravik/zelto/start_mechanic.sh";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/power-restore.cfg";
constexpr char kJob[] = "/storage/jobs/long.gcode";
constexpr int kLogger = 28711;
constexpr int kGCodePlayer = 28715;
constexpr int kPowerRestore = 28736;
// The playback's end of a finished print: event 40 of source 80, the number shifted
// left by 14.
constexpr std::uint32_t kFinishedEvent = 40u << 14;

// The job: a first layer of comments that plays in a moment, the marker of layer 2 at
// line 66000 and 400 slow moves after it (a tenth of a second each), so the cut falls
// on lines past 65 535 with time to spare; then comments and one last move, the job's
// only feed.
constexpr int kLayerTwoLine = 66000;
constexpr int kLastSlowLine = 66400;
constexpr int kLastLine = 72000;
constexpr double kLastX = 20, kLastY = 50, kLastE = 3;
// The printer type the board reports.
constexpr int kPrinterType = 14;
// The XY motors' steps a mm (40 mm a turn of 3200 microsteps) and the ends of the frame
// in motor steps (see BindEnds).
constexpr double kXYStepsPerMm = 3200 / 40.0;
constexpr double kEStepsPerMm = 3200 / 22.5;
constexpr double kZStepsPerMm = 3200 / 8.0;
constexpr double kXEndMm = -40, kYEndMm = 20;
// Where the head moves before it homes X (the homing's travel in Y after the Y end).
constexpr double kXHomingY = 20;
// The homing finds each end to the motor step that reached it; a step either way is
// left for the rounding of the back-off the motion host reports.
constexpr long kStepTolerance = 2;

std::string JobText() {
  std::string text;
  // The head stands where the job begins: no homing on the print's first start.
  text += "M532 L1\nSET_KINEMATIC_POSITION X=100 Y=100 Z=0\n";
  for (int n = 3; n < kLayerTwoLine; ++n) text += "; filler\n";
  text += "M532 L2\n";
  for (int n = kLayerTwoLine + 1; n <= kLastSlowLine; ++n) text += "G1 X" + std::to_string(n % 2 == 0 ? 10 : 11) + " F600\n";
  for (int n = kLastSlowLine + 1; n < kLastLine; ++n) text += "; filler\n";
  text += "G1 X" + std::to_string(static_cast<int>(kLastX)) + " Y" + std::to_string(static_cast<int>(kLastY)) + " E" +
          std::to_string(static_cast<int>(kLastE)) + " F6000\n";
  return text;
}

std::string Stepper(const std::string& axis, const std::string& step, const std::string& dir, const std::string& endstop,
                    int rotation, int min, int max) {
  return "\n[stepper_" + axis + "]\nstep_pin: " + step + "\ndir_pin: " + dir +
         "\nmicrosteps: 16\nrotation_distance: " + std::to_string(rotation) + "\nendstop_pin: " + endstop +
         "\nposition_endstop: 0\nposition_min: " + std::to_string(min) + "\nposition_max: " + std::to_string(max) +
         "\nhoming_speed: 20\n";
}

// The printer type the board reports (two nozzles on one head, a chamber and the bed),
// with the sections the print and the restore use: corexy axes, whose X and Y the
// restore homes by stalling (the motion host probes toward an end only on corexy), the
// radiator fan the playback holds on, forced positions and the power-loss detector.
std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string unlimited = "min_temp: -273.15\nmax_temp: 99999999.9\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 20\n"
         "max_z_accel: 100\n" +
         Stepper("x", "PA0", "PA1", "PB0", 40, -200, 1000) + Stepper("y", "PA2", "PA3", "PB1", 40, -200, 1000) +
         Stepper("z", "PA4", "PA5", "PB2", 8, -10, 400) +
         "\n[extruder tool_0]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 22.5\n"
         "nozzle_diameter: 0.4\nfilament_diameter: 1.75\nheater_pin: PA10\nsensor_pin: PC0\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n" + unlimited +
         "\n[verify_heater tool_0]\nmax_error: 1000000\n"
         "\n[extruder tool_1]\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\nheater_pin: PA12\nsensor_pin: PC2\n" +
         pt1000 + "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n" + unlimited +
         "\n[verify_heater tool_1]\nmax_error: 1000000\n"
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + unlimited +
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[powerloss]\npin: PB5\n";
}

// Two jobs whose layers tell them apart: A's are 101 to 140, B's 201 to 240, each a
// second of slow moves.
constexpr char kJobA[] = "/storage/jobs/a.gcode";
constexpr char kJobB[] = "/storage/jobs/b.gcode";
std::string LayeredJob(int first_layer) {
  std::string text = "SET_KINEMATIC_POSITION X=100 Y=100 Z=0\n";
  for (int layer = 0; layer < 40; ++layer) {
    text += "M532 L" + std::to_string(first_layer + layer) + "\n";
    for (int n = 0; n < 10; ++n) text += std::string("G1 X") + (n % 2 == 0 ? "10" : "11") + " F600\n";
  }
  return text;
}
// The job that prints `layer`; "" for none.
std::string JobOfLayer(std::int64_t layer) {
  if (layer >= 101 && layer <= 140) return kJobA;
  if (layer >= 201 && layer <= 240) return kJobB;
  return "";
}

std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(60s);
  httplib::Result r = method == "GET"    ? cli.Get(path)
                      : method == "PUT"  ? cli.Put(path, body, "application/json")
                                         : cli.Post(path, body, "application/json");
  if (!r) return {0, Json()};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

Json MotionHost(const std::string& method, const Json& params = Json::object()) {
  varnod::zeltoconn::ZeltoConnection conn;
  if (!conn.Start("/tmp/zelto.sock")) return Json();
  return conn.MakeRequest({{"method", method}, {"params", params}}).Content;
}

Json PlayerStatus() {
  const auto [code, body] = Call(kGCodePlayer, "POST", "/");
  return code == 200 && body.is_object() ? body : Json::object();
}

bool HasPlayerEvent(std::uint32_t code) {
  const auto [status, body] = Call(kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}}.dump());
  if (status != 200 || !body.is_object() || !body["events"].is_array()) return false;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 80 && e.value("code", 0u) == code) return true;
  }
  return false;
}

// The line the motion host's detector follows now (its full number), once its reference
// reading of the supply is taken (the dump needs it); -1 before.
long long TrackedLine() {
  const Json st = MotionHost("powerloss/get_status");
  if (!st.contains("result") || !st["result"].value("reference_valid", false)) return -1;
  return st["result"].value("line_number", -1LL);
}

class PowerRestoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::AddLoopbackAddress("lo:2", "203.0.113.4", &why_) &&
             e2e::AddLoopbackAddress("lo:3", "203.0.113.5", &why_) && e2e::MakeUsrWritable(&why_) &&
             e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kMotionHost, &why_) &&
             e2e::InstallExecutable("/e2e-bin/ping", "#!/bin/sh\nexit 0\n", &why_) &&
             e2e::InstallExecutable(kStartScript,
                                    std::string("#!/bin/sh\nshift\nexec ") + kMotionHost + " " + kPrinterConfig + " \"$@\"\n",
                                    &why_);
    if (ready_) ::setenv("PATH", ("/e2e-bin:" + std::string(std::getenv("PATH"))).c_str(), 1);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-43","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);
    e2e::SimBoardOptions o;
    o.program = e2e::WorldProgram(SIM_MCU_PATH);
    o.transport = "udp";
    o.control_path = "/tmp/board-control.sock";
    o.input = false;
    o.record = true;
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started() && board_->Port() > 0) << board_->Error();
    for (const char* plant : {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                              "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25",
                              "thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25",
                              "thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25",
                              "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25", "adc PB5 1600"}) {
      ASSERT_EQ(board_->Control(plant), "ok") << plant;
    }
    std::ofstream(kPrinterConfig) << PrinterConfig(board_->Port());
    e2e::WriteFile(kJob, JobText());
    // The surface watch tares the load cell after every homing of a job; this board has
    // no load cell, so the restore's homing would fail the print.
    std::filesystem::create_directories("/storage/dravserver");
    varnod::storage::Storage settings;
    ASSERT_TRUE(settings.Open("/storage/dravserver/"));
    ASSERT_TRUE(settings.SetModelSurfaceControlState(false));
    ASSERT_TRUE(settings.Close());
  }

  void TearDown() override {
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  void StartServer() {
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kLog) << ReadFile(kMotionHostLog);
  }

  // The power is gone: the board writes its dump and falls silent, and the server, its
  // crash handler and the motion host end at once.
  void PowerCut() {
    ASSERT_EQ(board_->Control("power cut 1000"), "ok dumps=1");
    // Every program of the printer ends, not only the server and the motion host: a
    // helper left running could hold a port the next start needs.
    e2e::KillAllBut({board_->Pid()});
    std::filesystem::remove("/tmp/zelto.sock");
    std::filesystem::rename(kLog, "/tmp/dravserver-before-cut.log");
    ASSERT_EQ(board_->Control("power on"), "ok");
  }

  // The ends of the frame, for the restore's homing: the board came back unconfigured,
  // so both XY motors start at 0. The Y end lies where motor B has turned 20 mm forward
  // (Y toward its minimum turns B forward, A back), the X end where motor A has turned
  // 40 mm back; the Y homing stops 20 mm short of the X end.
  void BindEnds() {
    const int a = board_->StepperOid("PA0"), b = board_->StepperOid("PA2");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(board_->Control("endstop PB0 stepper " + std::to_string(a) + " <= " + std::to_string(std::lround(kXEndMm * kXYStepsPerMm))), "ok");
    ASSERT_EQ(board_->Control("endstop PB1 stepper " + std::to_string(b) + " >= " + std::to_string(std::lround(kYEndMm * kXYStepsPerMm))), "ok");
  }

  // The steps the board's motor on `step_pin` has made; a huge value when unknown.
  long MotorSteps(const std::string& step_pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(board_->StepperOid(step_pin)));
    const auto at = reply.find(" pos=");
    return at == std::string::npos ? std::numeric_limits<long>::max() / 2 : std::stol(reply.substr(at + 5));
  }

  // Prints the job, cuts the power in its second layer (with the print paused first when
  // `paused`: the park has lifted the nozzle 3 mm over the job's height), starts the
  // server again and starts the model restore, checking that it begins at the line that
  // was executing.
  void CutAndRestore(bool paused = false) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_TRUE(WaitFor([] { return Call(kPowerRestore, "GET", "/").second.value("is_ready", false); }, 30s))
        << ReadFile(kLog);
    const auto [code, reply] = Call(kGCodePlayer, "PUT", "/start", Json{{"path", kJob}}.dump());
    ASSERT_EQ(code, 200) << reply.dump() << ReadFile(kLog);
    // Some moves of layer 2 have run, and the detector's reference reading is taken.
    long long cut = -1;
    ASSERT_TRUE(WaitFor([&] {
      cut = TrackedLine();
      return cut > kLayerTwoLine + 20;
    }, 120s)) << cut << "\n" << ReadFile(kLog) << ReadFile(kMotionHostLog);
    if (paused) {
      ASSERT_EQ(Call(kGCodePlayer, "PUT", "/pause").first, 200);
      // Paused once the park stands: the lift is on record.
      ASSERT_TRUE(WaitFor([] { return PlayerStatus().value("is_paused", false); }, 60s)) << ReadFile(kLog);
      cut = TrackedLine();
    }
    ASSERT_NO_FATAL_FAILURE(PowerCut());

    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(BindEnds());
    Json offers;
    ASSERT_TRUE(WaitFor([&] {
      offers = Call(kPowerRestore, "GET", "/").second;
      return offers.value("is_ready", false);
    }, 30s)) << ReadFile(kLog);
    EXPECT_EQ(offers, (Json{{"from_layer", true}, {"from_model", true}, {"is_ready", true}})) << ReadFile(kLog);
    const Json dump = MotionHost("powerloss/get_dump");
    ASSERT_TRUE(dump["result"].value("valid", false)) << dump.dump();
    const long long recorded = dump["result"].value("line_number", 0LL);
    // The executing line at the cut, as far as the detector had followed it.
    const long long stopped = 65536 + recorded;
    ASSERT_GE(stopped, cut);
    ASSERT_LT(stopped, kLastSlowLine) << "the cut came after the slow moves";

    // The server restarts the job at the line that was executing, not at the line that
    // the dump's 16 bits name on their own.
    const auto [restored, why] = Call(kPowerRestore, "PUT", "/restore_from_model");
    ASSERT_EQ(restored, 200) << why.dump() << ReadFile(kLog);
    EXPECT_TRUE(e2e::LogShows("[POWER-RESTORE] starting the model restore of " + std::string(kJob) + " at line " +
                                  std::to_string(stopped) + "\n",
                              30))
        << ReadFile(kLog);
    // While the restored print runs none is offered, and the module stays ready (a
    // touchscreen that starts now waits for that).
    EXPECT_EQ(Call(kPowerRestore, "GET", "/").second,
              (Json{{"from_layer", false}, {"from_model", false}, {"is_ready", true}}));
  }

  // Every program but the board ends at once, as a kill -9 of the server and its
  // children leaves them; the board loses its power with them and comes back.
  void KillEverything(int round) {
    e2e::KillAllBut({board_->Pid()});
    ASSERT_EQ(board_->Control("power cut 1000").rfind("ok", 0), 0u);
    std::filesystem::remove("/tmp/zelto.sock");
    std::filesystem::rename(kLog, "/tmp/dravserver-round-" + std::to_string(round) + ".log");
    ASSERT_EQ(board_->Control("power on"), "ok");
  }

  // The restore point the server left in its settings store.
  struct Stored {
    std::int64_t layer = 0;
    std::string path;
  };
  static Stored StoredPoint() {
    varnod::storage::Storage settings;
    if (!settings.Open("/storage/dravserver/")) return {};
    Stored s{settings.GetCurrentLayer(), settings.GetLastPrintPath().value_or("")};
    (void)settings.Close();
    return s;
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(PowerRestoreE2E, APrintCutPastLine65535RestartsAtTheLineItStoppedAt) { CutAndRestore(); }

TEST_F(PowerRestoreE2E, ARestoredPrintHomesAndRunsToTheEndOfTheJob) {
  // The user has lowered the nozzle by 0.15 mm: every move of the job goes out with it.
  {
    varnod::storage::Storage settings;
    ASSERT_TRUE(settings.Open("/storage/dravserver/"));
    ASSERT_TRUE(settings.SaveZOffset(-0.15));
    ASSERT_TRUE(settings.Close());
  }
  ASSERT_NO_FATAL_FAILURE(CutAndRestore());
  // The restore lifts the nozzle clear, homes X and Y, cleans the nozzle (waiting for its
  // moves) and brings it back down before the job goes on: the Z motor stands again where
  // the cut left it, its count from the board's new start, not one offset off.
  Json status;
  ASSERT_TRUE(WaitFor([&] {
    status = PlayerStatus();
    return status.value("is_playing", false) && !status.value("is_recovering", true);
  }, 120s)) << status.dump() << "\n" << ReadFile(kLog);
  long z = 0;
  EXPECT_TRUE(WaitFor([&] {
    z = MotorSteps("PA4");
    return std::labs(z) <= kStepTolerance;
  }, 20s)) << "the Z motor at " << z << " steps from where the cut left it (" << kZStepsPerMm << " a mm)";
  // The restored print homes X and Y against the board's ends and plays on to the job's
  // last line.
  Json done;
  ASSERT_TRUE(WaitFor([&] {
    done = PlayerStatus();
    return done.contains("is_playing") && !done["is_playing"].get<bool>();
  }, 240s)) << done.dump() << "\n" << ReadFile(kLog) << ReadFile(kMotionHostLog);
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog) << ReadFile(kMotionHostLog);
  EXPECT_TRUE(WaitFor([] { return HasPlayerEvent(kFinishedEvent); }, 20s)) << ReadFile(kLog);

  // The job's last line was played: its feed is the print's only one.
  EXPECT_NEAR(done.value("filament_used_mm", -1.0), kLastE, 1e-6) << done.dump();

  // The print's end parked the head at the printer's standby point, in the motion
  // host's coordinates and on the board's motors. The homing fixed how the two relate:
  // the motors started at 0 and Y homed first, so at the Y end motor B stood at its end
  // and Y was the home point's Y; X homed with the head at Y kXHomingY, motor A at its
  // end and X the home point's X. Motor A turns by X + Y, motor B by X - Y.
  const varnod::hwdata::Printer printer = varnod::hwdata::PrinterFactories().at(kPrinterType)();
  const Json head = MotionHost("objects/query", Json{{"objects", {{"toolhead", {"position"}}}}});
  const Json at = head["result"]["status"]["toolhead"]["position"];
  ASSERT_TRUE(at.is_array() && at.size() == 4) << head.dump();
  EXPECT_NEAR(at[0].get<double>(), printer.StandbyPosition.X, 1e-6) << head.dump();
  EXPECT_NEAR(at[1].get<double>(), printer.StandbyPosition.Y, 1e-6) << head.dump();
  const varnod::hwdata::Point3D home = printer.HomePoint;
  const double y_motors = at[1].get<double>() - kYEndMm - home.Y;
  const double x_motors = at[0].get<double>() - home.X + kXEndMm - (kXHomingY - kYEndMm - home.Y);
  const long want_a = std::lround((x_motors + y_motors) * kXYStepsPerMm);
  const long want_b = std::lround((x_motors - y_motors) * kXYStepsPerMm);
  // The extruder's motor turned by what the motion host fed: the nozzle cleaning's push
  // after the homing and the job's last line.
  const long want_e = std::lround(at[3].get<double>() * kEStepsPerMm);
  EXPECT_GE(at[3].get<double>(), kLastE) << head.dump();
  long a = 0, b = 0, e = 0;
  EXPECT_TRUE(WaitFor([&] {
    a = MotorSteps("PA0");
    b = MotorSteps("PA2");
    e = MotorSteps("PA6");
    return std::labs(a - want_a) <= kStepTolerance && std::labs(b - want_b) <= kStepTolerance &&
           std::labs(e - want_e) <= kStepTolerance;
  }, 20s)) << "motor A at " << a << " steps (want " << want_a << "), motor B at " << b << " (want " << want_b
           << "), extruder at " << e << " (want " << want_e << ")";
}

// A print paused in its second layer and then cut: the park had lifted the nozzle 3 mm,
// and the restore takes that back, so the Z motor goes on 3 mm below where the cut left
// it, at the job's height.
TEST_F(PowerRestoreE2E, APausedPrintCutGoesOnAtTheJobsHeight) {
  ASSERT_NO_FATAL_FAILURE(CutAndRestore(true));
  Json status;
  ASSERT_TRUE(WaitFor([&] {
    status = PlayerStatus();
    return status.value("is_playing", false) && !status.value("is_recovering", true);
  }, 120s)) << status.dump() << "\n" << ReadFile(kLog);
  const long want = -std::lround(3 * kZStepsPerMm);
  long z = 0;
  EXPECT_TRUE(WaitFor([&] {
    z = MotorSteps("PA4");
    return std::labs(z - want) <= kStepTolerance;
  }, 20s)) << "the Z motor at " << z << " steps from where the cut left it, want " << want;
}

}  // namespace

namespace {

// The server killed at a random moment of random prints, restores declined and accepted:
// after every restart a restore is offered only when the stored layer is one that the
// stored job prints. Bounded to about a minute of rounds; the seed is printed with
// every failure.
TEST_F(PowerRestoreE2E, KilledAtRandomARestoreIsOfferedOnlyForTheJobThatPrintedItsLayer) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  e2e::WriteFile(kJobA, LayeredJob(101));
  e2e::WriteFile(kJobB, LayeredJob(201));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Stored left;
  int offered = 0;
  for (int round = 0; round < 12 && (round < 3 || std::chrono::steady_clock::now() < deadline); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartServer());
    Json offers;
    ASSERT_TRUE(WaitFor([&] {
      offers = Call(kPowerRestore, "GET", "/").second;
      return offers.value("is_ready", false);
    }, 30s)) << ReadFile(kLog);
    const bool any = offers.value("from_layer", false) || offers.value("from_model", false);
    if (any) {
      ++offered;
      EXPECT_EQ(JobOfLayer(left.layer), left.path) << "layer " << left.layer << " offered with " << left.path;
    }
    if (any && rng() % 2 == 0) {
      (void)Call(kPowerRestore, "PUT", "/restore_from_layer");
    } else {
      if (any) (void)Call(kPowerRestore, "DELETE", "/");
      const char* job = rng() % 2 == 0 ? kJobA : kJobB;
      const auto [code, reply] = Call(kGCodePlayer, "PUT", "/start", Json{{"path", job}}.dump());
      ASSERT_EQ(code, 200) << reply.dump() << ReadFile(kLog);
    }
    // The kill falls anywhere in the first seconds of the print; every other round in
    // its first milliseconds, while the start is still being set up.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? rng() % 5 : rng() % 3000));
    ASSERT_NO_FATAL_FAILURE(KillEverything(round));
    left = StoredPoint();
  }
  std::printf("kill rounds with seed %u: %d restores offered\n", seed, offered);
}

}  // namespace

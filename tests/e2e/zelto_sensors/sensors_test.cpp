// The maker's devices end to end: the real zelto on the sample CoreXY printer against
// the simulated board. A job's numbered lines are tracked by the power-loss detector and
// a power cut leaves a dump that the restarted host reads back; a digital button runs its
// macro; a filament switch that runs out during a job pauses it; and the magnetic
// filament sensor measures a wheel that the extruder's steps turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Member;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

// The extruder's filament per step: 22.5 mm a turn of 200 x 16 steps.
constexpr double kExtruderMmPerStep = 22.5 / 3200.;

class SensorsTest : public e2e::ZeltoHostTest {
 protected:
  SensorsTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    client_.reset();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  void Start() {
    std::string error;
    board_ = e2e::StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    ASSERT_TRUE(board_) << error;
    std::filesystem::create_directories(Path("gcodes"));
    std::ifstream in(SAMPLE_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = e2e::ReplaceLine(ss.str(), "serial: ", "serial: " + board_->Address());
    text = e2e::ReplaceLine(text, "min_extrude_temp: ", "min_extrude_temp: 0");
    Write("printer.cfg", text + "\n[force_move]\nenable_force_move: True\n\n[respond]\n\n[idle_timeout]\n\n[pause_resume]\n\n[virtual_sdcard]\npath: " +
                             Path("gcodes") +
                             "\n\n[powerloss]\npin: PB5\n"
                             "\n[gcode_button door]\npin: ^!PB6\npress_gcode: RESPOND MSG=door_opened\n"
                             "release_gcode: RESPOND MSG=door_closed\n"
                             "\n[filament_switch_sensor spool]\nswitch_pin: ^!PB7\npause_delay: 0.1\n"
                             "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder\n");
    Launch();
  }
  void Launch() {
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 30s)) << Tail();
    client_ = std::make_unique<Client>(Path("api.sock"));
    ASSERT_TRUE(client_->connected());
  }
  // The power is gone for the host too: it ends at once.
  void KillHost() {
    term_.Close();
    client_.reset();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(Path("api.sock"));
  }
  std::string Tail() const {
    const std::string log = ReadText("zelto.log");
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  std::string Run(const std::string& lines) {
    auto out = term_.RunGcode(lines);
    if (!out) ADD_FAILURE() << "no answer to " << lines << "\nlog:\n" << Tail();
    return out.value_or("");
  }
  Value Call(const std::string& method, const Value& params = Map{}) {
    Value reply = client_->Call(method, params, 10s);
    const Value* result = reply.Find("result");
    EXPECT_NE(result, nullptr) << method << ": " << e2e::ErrorMessage(reply);
    return result != nullptr ? *result : Value();
  }
  Value Status(const std::string& object) { return e2e::QueryStatus(*client_, object); }
  // Waits until `pred` holds, checking every 50 ms for at most `timeout`.
  template <typename F>
  bool WaitFor(F pred, std::chrono::milliseconds timeout = 20s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }
  // A number of a reply, or of a list in it at `i`; -1e9 when it has none.
  double Num(const Value& v, const char* key, int i = -1) {
    const Value x = i < 0 ? Member(v, {key}) : Member(v, {key, i});
    return x.IsNumber() ? x.AsNumber() : -1e9;
  }

  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<Client> client_;
  e2e::Terminal term_;
};

TEST_F(SensorsTest, APowerCutLeavesTheExecutingLineInTheDump) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(board_->Control("adc PB5 1600"), "ok");
  Run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
  // The job's lines as the server sends them, each with its number.
  for (int line = 1; line <= 5; ++line) {
    Call("gcode/script", Map{{"script", "G1 X" + std::to_string(100 + 10 * line) + " F6000"}, {"line_number", line}});
  }
  Run("M400");
  // The detector follows the line whose moves ran last; its reference reading comes 5 s
  // after its start.
  ASSERT_TRUE(WaitFor([&] {
    const Value st = Call("powerloss/get_status");
    return Num(st, "line_number") == 5 && Member(st, {"reference_valid"}) == Value(true);
  })) << ::testing::PrintToString(Call("powerloss/get_status"));
  EXPECT_EQ(board_->Control("power cut 1000"), "ok dumps=1");
  KillHost();
  ASSERT_EQ(board_->Control("power on"), "ok");
  ASSERT_NO_FATAL_FAILURE(Launch());
  const Value dump = Call("powerloss/get_dump");
  EXPECT_EQ(Member(dump, {"valid"}), Value(true)) << ::testing::PrintToString(dump);
  EXPECT_EQ(Num(dump, "line_number"), 5);
  EXPECT_EQ(Num(dump, "sequence"), 1);
  EXPECT_DOUBLE_EQ(Num(dump, "reference_voltage"), 12.);
  EXPECT_DOUBLE_EQ(Num(dump, "current_voltage"), 7.5);
  EXPECT_EQ(Num(dump, "address"), 31232);
}

TEST_F(SensorsTest, ADigitalButtonRunsItsMacro) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Member(Status("gcode_button door"), {"state"}), Value("RELEASED"));
  ASSERT_EQ(board_->Control("button PB6 press"), "ok");
  EXPECT_TRUE(term_.TryReadUntil("door_opened\n", 10s)) << Tail();
  EXPECT_EQ(Member(Status("gcode_button door"), {"state"}), Value("PRESSED"));
  ASSERT_EQ(board_->Control("button PB6 release"), "ok");
  EXPECT_TRUE(term_.TryReadUntil("door_closed\n", 10s)) << Tail();
}

TEST_F(SensorsTest, AFilamentRunoutPausesThePrint) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(board_->Control("filament PB7 present"), "ok");
  ASSERT_TRUE(WaitFor([&] { return Member(Status("filament_switch_sensor spool"), {"filament_detected"}) == Value(true); }));
  std::string job = "G1 X50 Y50 F3000\n";
  for (int i = 0; i < 40; ++i) job += "G1 X" + std::to_string(50 + (i % 2) * 100) + " F1500\n";
  Write("gcodes/job.gcode", job);
  Run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
  Run("SDCARD_PRINT_FILE FILENAME=job.gcode");
  ASSERT_TRUE(WaitFor([&] { return Member(Status("idle_timeout"), {"state"}) == Value("Printing"); }));
  // The quiet time after ready is over by now.
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(board_->Control("filament PB7 absent"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Member(Status("pause_resume"), {"is_paused"}) == Value(true); })) << Tail();
  EXPECT_TRUE(WaitFor([&] { return Member(Status("print_stats"), {"state"}) == Value("paused"); })) << Tail();
  EXPECT_EQ(Member(Status("filament_switch_sensor spool"), {"filament_detected"}), Value(false));
  EXPECT_FALSE(Member(Status("virtual_sdcard"), {"is_active"}) == Value(true));
}

TEST_F(SensorsTest, TheMagneticSensorMeasuresTheWheel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(board_->Control("encoder PE5 follow PA6 " + std::to_string(kExtruderMmPerStep)), "ok");
  // Wait for the sensor's first measurements (1 s after ready).
  ASSERT_TRUE(WaitFor([&] { return Member(Status("dravik_magnetic_filament_sensor enc_e0"), {"has_filament"}) == Value(true); }));
  const std::string sensor = "dravik_magnetic_filament_sensor enc_e0/";
  Call(sensor + "clear");
  auto measure = [&] {
    Run("M83\nG1 E10 F600\nM400");
    std::this_thread::sleep_for(500ms);
    const Value st = Call(sensor + "pop");
    const double extruder = Num(st, "extruder_travel", 0) + Num(st, "extruder_travel", 1);
    const double encoder = Num(st, "encoder_travel", 0) + Num(st, "encoder_travel", 1);
    EXPECT_NEAR(extruder, 10., 1.) << ::testing::PrintToString(st);
    return encoder / extruder;
  };
  EXPECT_NEAR(measure(), 1., 0.02);
  // Half of the filament's movement slips past the wheel.
  ASSERT_EQ(board_->Control("encoder PE5 slip 0.5"), "ok");
  EXPECT_NEAR(measure(), 0.5, 0.02);
  // A collection for the server: timed angles with the extruder's position.
  EXPECT_EQ(Call(sensor + "start_sample_collection"), Value("ok"));
  std::this_thread::sleep_for(300ms);
  const Value samples = Call(sensor + "end_sample_collection");
  ASSERT_TRUE(samples.IsList());
  EXPECT_GE(samples.AsList().size(), 20u);
  ASSERT_EQ(board_->Control("encoder PE5 magnet off"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Member(Status("dravik_magnetic_filament_sensor enc_e0"), {"has_filament"}) == Value(false); }));
}

}  // namespace

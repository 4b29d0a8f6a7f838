// Bed levelling end to end: the real zelto against the simulated board over a
// pseudo-terminal. The physical model: at power-up X and Y stand 10 mm and Z 5 mm from
// their endstops (each reads triggered at or below 0 mm), and the probe's tip sits at the
// nozzle plus its offsets (x_offset 5, y_offset -3, z_offset 1).
//
// The mesh test's bed is tilted and curved; after BED_MESH_CALIBRATE a print at 0.2 mm
// must keep the nozzle 0.2 mm above it. The Z tilt test's probe rides on a gantry
// carried by three Z motors over a tilted bed; Z_TILT_ADJUST must bring the gantry
// parallel to it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;

constexpr double kXYStep = 0.0125;  // 40 mm per turn, 3200 steps
constexpr double kZStep = 0.0025;   // 8 mm per turn

// The bed of the mesh test: tilted, and curved like a bowl around its middle.
double Bed(double x, double y) {
  return 0.2 + 0.0008 * x - 0.0005 * y + 0.00001 * ((x - 100) * (x - 100) + (y - 100) * (y - 100));
}

std::string Steppers(int z_motors) {
  std::string text =
      "\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\nmax_z_accel: 500\n"
      "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
      "position_endstop: 0\nposition_max: 200\nhoming_speed: 50\n"
      "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
      "position_endstop: 0\nposition_max: 200\nhoming_speed: 50\n"
      "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
      "position_endstop: 0\nposition_max: 50\nposition_min: -2\nhoming_speed: 10\n";
  const char* pins[][2] = {{"PA6", "PA7"}, {"PA8", "PA9"}};
  for (int i = 1; i < z_motors; ++i) {
    text += "\n[stepper_z" + std::to_string(i) + "]\nstep_pin: " + pins[i - 1][0] + "\ndir_pin: " + pins[i - 1][1] +
            "\nmicrosteps: 16\nrotation_distance: 8\n";
  }
  return text + "\n[probe]\npin: PB3\nx_offset: 5\ny_offset: -3\nz_offset: 1\nspeed: 10\nlift_speed: 25\n";
}

class BedLevellingTest : public e2e::ZeltoHostTest {
 protected:
  BedLevellingTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  // Starts the board and the host on the configuration, binds the endstops and the probe.
  void Start(const std::string& sections, int z_motors) {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.record = true;
    o.args = {"-stats-interval=0"};
    o.control_path = Path("board.sock");
    o.input = false;
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
    Write("printer.cfg", "[mcu]\nserial: " + board_->Address() + "\n" + Steppers(z_motors) + sections);
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6", "PA8"}) {
      if (pin == std::string("PA6") && z_motors < 2) break;
      if (pin == std::string("PA8") && z_motors < 3) break;
      oids_[pin] = board_->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    ASSERT_EQ(Control("endstop PB0 stepper %d <= -800", oids_["PA0"]), "ok");
    ASSERT_EQ(Control("endstop PB1 stepper %d <= -800", oids_["PA2"]), "ok");
    ASSERT_EQ(Control("endstop PB2 stepper %d <= -2000", oids_["PA4"]), "ok");
    char probe[256];
    std::snprintf(probe, sizeof probe, "probe PB3 x 15 %d:%g y 7 %d:%g z 4 %d:%g", oids_["PA0"], kXYStep, oids_["PA2"],
                  kXYStep, oids_["PA4"], kZStep);
    ASSERT_EQ(board_->Control(probe), "ok");
  }
  std::string Control(const char* format, int oid) {
    char line[128];
    std::snprintf(line, sizeof line, format, oid);
    return board_->Control(line);
  }
  long long Steps(const std::string& pin) {
    const std::string reply = board_->Control("query stepper " + std::to_string(oids_.at(pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // The nozzle's physical position from the board's step counts.
  double X() { return 10 + Steps("PA0") * kXYStep; }
  double Y() { return 10 + Steps("PA2") * kXYStep; }
  double Z(const std::string& pin = "PA4") { return 5 + Steps(pin) * kZStep; }
  std::string Run(const std::string& lines, std::chrono::milliseconds timeout = 120s) {
    auto out = term_.RunGcode(lines, timeout);
    if (!out) {
      const std::string log = ReadText("zelto.log");
      ADD_FAILURE() << "no answer to " << lines << "\nlog:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return out.value_or("");
  }

  std::unique_ptr<e2e::SimBoard> board_;
  e2e::Terminal term_;
  std::map<std::string, int> oids_;
};

TEST_F(BedLevellingTest, APrintAfterBedMeshCalibrateFollowsTheBed) {
  ASSERT_NO_FATAL_FAILURE(Start("\n[bed_mesh]\nmesh_min: 10, 10\nmesh_max: 180, 180\nprobe_count: 4\nmesh_pps: 3\nspeed: 300\n"
                                "horizontal_move_z: 2\n",
                                1));
  ASSERT_EQ(board_->Control("bed PB3 bowl 0.2 0.0008 -0.0005 100 100 0.00001"), "ok");
  std::string out = Run("G28\nBED_MESH_CALIBRATE");
  ASSERT_EQ(out.find("!!"), std::string::npos) << out;
  ASSERT_NE(out.find("// Mesh Bed Leveling Complete"), std::string::npos) << out;
  ASSERT_NE(out.find("// Bed Mesh state has been saved to profile [default]"), std::string::npos) << out;

  // A layer at 0.2 mm over the bed, in straight lines across it.
  const double targets[][2] = {{20, 20}, {170, 20}, {30, 100}, {100, 100}, {160, 170}, {15, 175}, {120, 35}};
  double worst = 0, spread_lo = 1e9, spread_hi = -1e9;
  ASSERT_EQ(Run("G90\nG1 Z0.2 F600").find("!!"), std::string::npos);
  for (const auto& [x, y] : targets) {
    out = Run("G1 X" + std::to_string(x) + " Y" + std::to_string(y) + " F6000\nM400");
    ASSERT_EQ(out.find("!!"), std::string::npos) << out;
    ASSERT_NEAR(X(), x, kXYStep);
    ASSERT_NEAR(Y(), y, kXYStep);
    const double above = Z() - Bed(x, y);
    worst = std::max(worst, std::fabs(above - 0.2));
    spread_lo = std::min(spread_lo, Bed(x, y));
    spread_hi = std::max(spread_hi, Bed(x, y));
  }
  // Probing is as fine as one Z step and the interpolation between probed points of
  // this bed errs by well under 0.01 mm; the bed itself varies by far more.
  EXPECT_LT(worst, 0.015);
  RecordProperty("worst_height_error_mm", std::to_string(worst));
  EXPECT_GT(spread_hi - spread_lo, 0.2);

  // Without the mesh the nozzle no longer follows the bed.
  ASSERT_EQ(Run("BED_MESH_CLEAR\nG1 X170 Y20 F6000\nM400").find("!!"), std::string::npos);
  EXPECT_GT(std::fabs(Z() - Bed(170, 20) - 0.2), 0.1);
}

TEST_F(BedLevellingTest, ZTiltAdjustLevelsATiltedGantryOnThreeMotors) {
  ASSERT_NO_FATAL_FAILURE(Start("\n[z_tilt]\nz_positions:\n  0, 0\n  200, 0\n  100, 200\npoints:\n  20, 20\n"
                                "  180, 20\n  100, 180\nspeed: 300\nhorizontal_move_z: 3\n",
                                3));
  // The motors' pivots carry the gantry; the bed below it is tilted by 0.8 mm over X and
  // -0.5 mm over Y.
  char gantry[256];
  std::snprintf(gantry, sizeof gantry, "gantry PB3 0:0:%d:%g 200:0:%d:%g 100:200:%d:%g", oids_["PA4"], kZStep,
                oids_["PA6"], kZStep, oids_["PA8"], kZStep);
  ASSERT_EQ(board_->Control(gantry), "ok");
  ASSERT_EQ(board_->Control("bed PB3 tilt 0.3 0.004 -0.0025"), "ok");
  const std::string out = Run("G28\nZ_TILT_ADJUST SAMPLES=2 RETRIES=3 RETRY_TOLERANCE=0.01");
  ASSERT_EQ(out.find("!!"), std::string::npos) << out;
  // The last pass measured the points within the tolerance.
  const auto last = out.rfind("// Retries: ");
  ASSERT_NE(last, std::string::npos) << out;
  const auto range_at = out.find("range: ", last);
  ASSERT_NE(range_at, std::string::npos);
  EXPECT_LE(std::stod(out.substr(range_at + 7)), 0.01) << out.substr(last, 120);
  // On the board: the gantry's height above the bed is the same at the three points.
  const double h[3] = {Steps("PA4") * kZStep, Steps("PA6") * kZStep, Steps("PA8") * kZStep};
  const double pivots[3][2] = {{0, 0}, {200, 0}, {100, 200}};
  auto gantry_at = [&](double x, double y) {
    const double b = ((h[1] - h[0]) * (pivots[2][1] - pivots[0][1]) - (h[2] - h[0]) * (pivots[1][1] - pivots[0][1])) /
                     ((pivots[1][0] - pivots[0][0]) * (pivots[2][1] - pivots[0][1]) -
                      (pivots[2][0] - pivots[0][0]) * (pivots[1][1] - pivots[0][1]));
    const double c = ((pivots[1][0] - pivots[0][0]) * (h[2] - h[0]) - (pivots[2][0] - pivots[0][0]) * (h[1] - h[0])) /
                     ((pivots[1][0] - pivots[0][0]) * (pivots[2][1] - pivots[0][1]) -
                      (pivots[2][0] - pivots[0][0]) * (pivots[1][1] - pivots[0][1]));
    return h[0] + b * x + c * y;
  };
  double lo = 1e9, hi = -1e9;
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{20, 20}, {180, 20}, {100, 180}}) {
    const double gap = gantry_at(x, y) - (0.3 + 0.004 * x - 0.0025 * y);
    lo = std::min(lo, gap);
    hi = std::max(hi, gap);
  }
  EXPECT_LE(hi - lo, 0.01);
  // Before the adjustment the same gap differed by the bed's tilt, 0.84 mm.
  EXPECT_GT(std::fabs(h[1] - h[0]), 0.3);
}

}  // namespace

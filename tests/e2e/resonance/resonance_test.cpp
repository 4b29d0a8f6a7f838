// Shaper calibration end to end: the simulated board's ADXL345 sits on a tool head that
// hangs on its carriage by a spring of a known frequency per axis; SHAPER_CALIBRATE on
// the real zelto must find those frequencies, and SAVE_CONFIG must keep the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fileutil.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[adxl345]\ncs_pin: PA6\nspi_bus: spi1\n"
         "\n[resonance_tester]\naccel_chip: adxl345\nprobe_points:\n    100, 100, 20\n"
         "\n[input_shaper]\n\n[force_move]\nenable_force_move: True\n";
}

// The value after `key` in `text`, up to the next blank or comma.
std::string After(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return text.substr(start, text.find_first_of(" ,\n", start) - start);
}

class ResonanceTest : public ZeltoBoardTest {};

TEST_F(ResonanceTest, ShaperCalibrateFindsTheToolheadsResonances) {
  constexpr double kFreqX = 48., kFreqY = 62.;
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  const int x = board->StepperOid("PA0"), y = board->StepperOid("PA2");
  ASSERT_GE(x, 0);
  ASSERT_GE(y, 0);
  // 40 mm per turn of 3200 microsteps.
  ASSERT_EQ(board->Control("resonance x " + std::to_string(x) + ":0.0125 48 0.1"), "ok");
  ASSERT_EQ(board->Control("resonance y " + std::to_string(y) + ":0.0125 62 0.1"), "ok");

  const std::string name = "e2e" + std::to_string(::getpid());
  ASSERT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=20"), "");
  const std::string out =
      Gcode("SHAPER_CALIBRATE FREQ_START=30 FREQ_END=90 HZ_PER_SEC=2 NAME=" + name + "\nM400", 240s);
  for (const char* axis : {"x", "y"}) std::filesystem::remove("/tmp/calibration_data_" + std::string(axis) + "_" + name + ".csv");

  const double freq_x = std::atof(After(out, "shaper_freq_x = ").c_str());
  const double freq_y = std::atof(After(out, "shaper_freq_y = ").c_str());
  EXPECT_NEAR(freq_x, kFreqX, 0.05 * kFreqX) << out;
  EXPECT_NEAR(freq_y, kFreqY, 0.05 * kFreqY) << out;
  const std::string type_x = After(out, "Recommended shaper_type_x = ");
  const std::string type_y = After(out, "Recommended shaper_type_y = ");
  EXPECT_NE(out.find("// The SAVE_CONFIG command will update the printer config file\n"), std::string::npos) << out;
  // Input shaping was switched off for the test and is back, with the new shapers.
  EXPECT_NE(out.find("// Disabled [input_shaper] for resonance testing\n"), std::string::npos) << out;
  EXPECT_NE(out.find("// Re-enabled [input_shaper]\n"), std::string::npos) << out;
  const std::string shaper = Gcode("SET_INPUT_SHAPER");
  EXPECT_NE(shaper.find("shaper_type_x:" + type_x + " shaper_freq_x:" + After(out, "shaper_freq_x = ") + "00"),
            std::string::npos)
      << shaper;
  // The test's limits are gone again.
  EXPECT_EQ(Gcode("SET_VELOCITY_LIMIT"),
            "// max_velocity: 300.000000\n// max_accel: 3000.000000\n// minimum_cruise_ratio: 0.500000\n"
            "// square_corner_velocity: 5.000000\n");

  // SAVE_CONFIG writes the staged values into the configuration's saved block and
  // restarts the host on it.
  ASSERT_NO_FATAL_FAILURE(RestartHost("SAVE_CONFIG"));
  const auto saved = common::ReadFileText(Path("printer.cfg"));
  ASSERT_TRUE(saved.has_value());
  const auto block = saved->find("#*# [input_shaper]");
  ASSERT_NE(block, std::string::npos) << *saved;
  const std::string tail = saved->substr(block);
  EXPECT_NE(tail.find("#*# shaper_type_x = " + type_x + "\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("#*# shaper_freq_x = " + After(out, "shaper_freq_x = ") + "\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("#*# shaper_type_y = " + type_y + "\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find("#*# shaper_freq_y = " + After(out, "shaper_freq_y = ") + "\n"), std::string::npos) << tail;
  // The restarted host shapes with them.
  const std::string restarted = Gcode("SET_INPUT_SHAPER");
  EXPECT_NE(restarted.find("shaper_type_y:" + type_y + " shaper_freq_y:" + After(out, "shaper_freq_y = ") + "00"),
            std::string::npos)
      << restarted;
}

// An accelerometer that measures nothing but gravity (the tool head does not shake it)
// gives no spectrum to fit: SHAPER_CALIBRATE fails in words and changes nothing.
TEST_F(ResonanceTest, ShaperCalibrateWithoutVibrationFailsAndChangesNothing) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  ASSERT_EQ(board->Control("resonance off"), "ok");
  ASSERT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=20"), "");
  const std::string name = "e2e" + std::to_string(::getpid()) + "flat";
  EXPECT_EQ(Script("SHAPER_CALIBRATE AXIS=X FREQ_START=30 FREQ_END=36 HZ_PER_SEC=2 NAME=" + name, 120s),
            "accelerometer measured no vibration on axis x: check that it is mounted on the moving part and works");
  EXPECT_FALSE(std::filesystem::exists("/tmp/calibration_data_x_" + name + ".csv"));
  const std::string shaper = Gcode("SET_INPUT_SHAPER");
  EXPECT_NE(shaper.find("// shaper_type_x:mzv shaper_freq_x:0.000 "), std::string::npos) << shaper;
  const zelto::value::Value pending = Member(Status("configfile"), {"save_config_pending"});
  EXPECT_EQ(pending, zelto::value::Value(false)) << "nothing staged";
}

}  // namespace
}  // namespace e2e

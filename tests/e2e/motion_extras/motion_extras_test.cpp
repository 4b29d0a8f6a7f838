// The motion-host modules of the generated configurations on the real zelto over the
// serial link to the simulated board: TMC2209 drivers on a UART line of the board
// (whose register model answers and can report a fault), and input shaping of the
// tool-head steppers.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: tmc2209_stepper_x:virtual_endstop\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2209 stepper_x]\nuart_pin: PA10\nrun_current: 0.8\nstealthchop_threshold: 99999999\n"
         "diag_pin: ^PB5\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nenable_pin: !PC1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2209 stepper_y]\nuart_pin: PA10\nuart_address: 1\nrun_current: 0.6\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[input_shaper]\n\n[force_move]\nenable_force_move: True\n";
}

class MotionExtrasTest : public ZeltoBoardTest {};

TEST_F(MotionExtrasTest, TmcDriversAndInputShaperOverTheLink) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));

  const std::string current = Gcode("SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.2 HOLDCURRENT=0.5");
  const std::string ioin = Gcode("DUMP_TMC STEPPER=stepper_x REGISTER=IOIN");
  const std::string dump = Gcode("DUMP_TMC STEPPER=stepper_y");
  const std::string shaper = Gcode("SET_INPUT_SHAPER");
  const std::string shaped = Gcode("SET_INPUT_SHAPER SHAPER_FREQ_X=50.5 SHAPER_TYPE_Y=EI SHAPER_FREQ_Y=40\nM400");
  EXPECT_EQ(current, "// Run Current: 1.20A Hold Current: 0.49A\n");
  EXPECT_EQ(ioin.rfind("// IOIN:       21000000 version=0x21", 0), 0u) << ioin;
  EXPECT_NE(dump.find("// ========== Queried registers ==========\n"), std::string::npos) << dump;
  EXPECT_NE(shaper.find("// shaper_type_x:mzv shaper_freq_x:0.000 damping_ratio_x:0.100000\n"), std::string::npos)
      << shaper;
  EXPECT_NE(shaped.find("// shaper_type_x:mzv shaper_freq_x:50.500 damping_ratio_x:0.100000\n"), std::string::npos)
      << shaped;
  EXPECT_NE(shaped.find("// shaper_type_y:ei shaper_freq_y:40.000 damping_ratio_y:0.100000\n"), std::string::npos)
      << shaped;

  // Eleven pulses are more than the step generator takes: refused, and the axes keep
  // the shaping they run, which is what SET_INPUT_SHAPER reports.
  EXPECT_EQ(Script("SET_INPUT_SHAPER SHAPER_TYPE_X=mzv(n=11) SHAPER_FREQ_Y=45"),
            "Failed to configure shaper(s) shaper_x with given parameters");
  const std::string kept = Gcode("SET_INPUT_SHAPER");
  EXPECT_NE(kept.find("// shaper_type_x:mzv shaper_freq_x:50.500 damping_ratio_x:0.100000\n"), std::string::npos)
      << kept;
  EXPECT_NE(kept.find("// shaper_type_y:ei shaper_freq_y:40.000 damping_ratio_y:0.100000\n"), std::string::npos)
      << kept;

  // 1.2 A needs the 0.32 V scale: vsense 0, irun 21, ihold 8.
  EXPECT_EQ(board->Control("tmc query PA10 0 0x10").substr(0, 35), "tmc reg=0x10 value=0x00081508 write");
  // Before the first move the virtual enable holds toff at 0; dedge for stepping on
  // both edges, mres 4, intpol, tbl 2, hstrt 5.
  const std::string chopconf = board->Control("tmc query PA10 0 0x6c");
  EXPECT_NE(chopconf.find("value=0x34010050"), std::string::npos) << chopconf;
  // stepper_y: spreadCycle (no stealthchop_threshold), pdn_disable, mstep_reg_select,
  // multistep_filt, index_otpw.
  const std::string gconf = board->Control("tmc query PA10 1 0x00");
  EXPECT_NE(gconf.find("value=0x000001d4"), std::string::npos) << gconf;

  // A shaped move, then an overtemperature while the driver is enabled: the periodic
  // check shuts the printer down with the driver's fault.
  EXPECT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=10\nG1 X110 F3000\nM400"), "");
  EXPECT_EQ(board->Control("tmc fault PA10 0 2"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; })) << LogTail();
  const std::string message = StateMessage();
  EXPECT_EQ(message.rfind("TMC 'stepper_x' reports error: DRV_STATUS: ", 0), 0u) << message;
  EXPECT_NE(message.find("ot=1(OvertempError!)"), std::string::npos) << message;
}

}  // namespace
}  // namespace e2e

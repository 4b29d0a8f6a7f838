// The stepper tools on the real zelto over the serial link to the simulated board:
// G-code is typed at the host's terminal, and the board is asked afterwards where its
// steppers are and what its enable pins drive.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"
#include "tests/e2e/board_record/board_record.h"

namespace e2e {
namespace {

// X and Y have enable pins of their own, Z has none; 0.0125 mm a step on X and Y.
std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[force_move]\nenable_force_move: True\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nenable_pin: PC0\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nenable_pin: !PC1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n";
}

class StepperToolsTest : public ZeltoBoardTest {};

TEST_F(StepperToolsTest, EnableLinesAndForcedMovesReachTheBoard) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  // The enable lines as the board drives them, once the board has reached the last
  // queued print time. PC1 is inverted: the driver is enabled when the pin is low.
  auto lines_are = [&](const char* label, double x, double y) {
    const bool reached = WaitUntil([&] { return Near(Duty("PC0"), x) && Near(Duty("PC1"), y); });
    EXPECT_TRUE(reached) << label << ": " << board->Control("query pin PC0") << ", "
                         << board->Control("query pin PC1");
  };

  lines_are("start", 0, 1);
  EXPECT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=10"), "");
  EXPECT_NE(Gcode("M114").find("X:100.000 Y:100.000 Z:10.000 E:0.000"), std::string::npos);
  EXPECT_EQ(Script("FORCE_MOVE STEPPER=stepper_x DISTANCE=-10 VELOCITY=20\nM400"), "");
  lines_are("forced", 1, 1);
  const std::string mcu = Gcode("GET_POSITION");
  EXPECT_NE(mcu.find("// mcu: stepper_x:-800 "), std::string::npos) << mcu;
  EXPECT_EQ(Script("SET_STEPPER_ENABLE STEPPER=stepper_y\nM400"), "");
  lines_are("enabled", 1, 0);
  EXPECT_EQ(Script("M84"), "");
  lines_are("off", 0, 1);
  // After M84 the next move of a stepper switches its line on again.
  EXPECT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=10\nG1 X110 F3000\nM400"), "");
  lines_are("moved", 1, 1);

  // -10 mm forced, then +10 mm through the kinematics: the board ends where it began,
  // having made every step, and runs out its queue.
  const int oid = board->StepperOid("PA0");
  ASSERT_GE(oid, 0);
  const std::string idle = "stepper " + std::to_string(oid) + " pos=0 queued=0 stopped=0";
  EXPECT_TRUE(WaitUntil([&] { return board->Control("query stepper " + std::to_string(oid)) == idle; }))
      << board->Control("query stepper " + std::to_string(oid));
  DecodedStepper x;
  EXPECT_TRUE(WaitUntil([&] {
    const auto decoded = DecodeSteppers(board->Recorded());
    if (auto it = decoded.find("PA0"); it != decoded.end()) x = it->second;
    return x.steps == 1600;
  }));
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.steps, 1600);
  EXPECT_EQ(x.position, 0);
}

}  // namespace
}  // namespace e2e

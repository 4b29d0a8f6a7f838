// The SPI TMC drivers end to end: the real zelto against the simulated board, whose
// chip selects carry daisy chains of drivers with register files and a StallGuard
// output that asserts when a motor reaches its stop.
#include <gtest/gtest.h>

#include <string>

#include "common/format.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

constexpr const char* kPrinter =
    "\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\nmax_z_accel: 500\n";

// X and Y on one chip select (X last in the chain), X homing on its StallGuard output.
// The chain's bus is read from the section that creates it, the first one loaded.
std::string ChainConfig(const std::string& serial) {
  return "[mcu]\nserial: " + serial + "\n" + kPrinter +
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: tmc2130_stepper_x:virtual_endstop\nposition_endstop: 0\nposition_max: 200\n"
         "homing_retract_dist: 0\nhoming_speed: 20\n"
         "\n[tmc2130 stepper_x]\ncs_pin: PA4\nspi_bus: spi0\nchain_length: 2\nchain_position: 1\n"
         "run_current: 0.8\ndiag1_pin: ^!PB5\ndriver_SGT: 8\nstealthchop_threshold: 99999999\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2130 stepper_y]\ncs_pin: PA4\nchain_length: 2\nchain_position: 2\n"
         "run_current: 0.6\n"
         "\n[stepper_z]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[force_move]\nenable_force_move: True\n";
}

// The hexadecimal value a "tmcspi query" answer carries.
unsigned long RegValue(const std::string& answer) {
  const auto at = answer.find("value=");
  return at == std::string::npos ? 0xDEADBEEFul : std::stoul(answer.substr(at + 6), nullptr, 16);
}

class StepperDriversTest : public ZeltoBoardTest {};

TEST_F(StepperDriversTest, Tmc2130ChainConfiguresEachDriverAndHomesOnStallGuard) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(ChainConfig(board->Address())));

  // Each driver got its own registers: 0.8 A is irun 25 with vsense, 0.6 A irun 19.
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 1 0x10")) & 0x1F00, 25u << 8);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 2 0x10")) & 0x1F00, 19u << 8);
  EXPECT_EQ((RegValue(board->Control("tmcspi query PA4 1 0x6d")) >> 16) & 0x7F, 8u) << "driver_SGT of X only";
  EXPECT_EQ((RegValue(board->Control("tmcspi query PA4 2 0x6d")) >> 16) & 0x7F, 0u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 1 0x00")), 0x4u) << "stealthChop on X";

  const std::string current = Gcode("SET_TMC_CURRENT STEPPER=stepper_y CURRENT=1.2 HOLDCURRENT=0.5");
  EXPECT_EQ(current, "// Run Current: 1.20A Hold Current: 0.49A\n");
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 2 0x10")), 0x00081508u) << "vsense off: irun 21, ihold 8";
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 2 0x6c")) & (1u << 17), 0u);
  const std::string dump = Gcode("DUMP_TMC STEPPER=stepper_x REGISTER=IOIN");
  EXPECT_EQ(dump.rfind("// IOIN:       11000000 version=0x11", 0), 0u) << dump;

  // StallGuard streaming: the driver's status byte is non-zero, so DRV_STATUS is read
  // every millisecond; a TMC2130 has no "stealth" flag there, which counts as off.
  {
    Client c(Path("api.sock"));
    ASSERT_TRUE(c.connected());
    const zelto::value::Value reply = c.Call("tmc/stallguard_dump", zelto::value::Map{{"name", "stepper_x"}});
    ASSERT_NE(reply.Find("result"), nullptr) << common::Sprintf("%v", reply);
    const auto batch = c.Read(std::chrono::seconds(3));
    ASSERT_TRUE(batch.has_value());
    const zelto::value::Value* params = batch->Find("params");
    ASSERT_NE(params, nullptr);
    const zelto::value::Value* data = params->Find("data");
    ASSERT_TRUE(data != nullptr && data->IsList() && !data->AsList().empty());
    const zelto::value::Value& sample = data->AsList().front();
    EXPECT_EQ(sample.AsList()[1].AsInt(), 200) << "sg_result";
    EXPECT_EQ(sample.AsList()[2].AsInt(), 25) << "cs_actual";
  }
  EXPECT_EQ(State(), "ready");

  // The motor stalls 10 mm below where X stands: 800 steps down.
  const int oid = board->StepperOid("PA0");
  ASSERT_GE(oid, 0);
  ASSERT_EQ(board->Control("tmcspi stall PA4 1 PB5 diag1 " + std::to_string(oid) + " <= -800"), "ok");
  EXPECT_EQ(Script("G28 X"), "") << LogTail();
  const zelto::value::Value toolhead = Status("toolhead");
  const zelto::value::Value* homed = toolhead.Find("homed_axes");
  ASSERT_NE(homed, nullptr);
  EXPECT_EQ(homed->AsText(), "x");
  const std::string stopped = board->Control("query stepper " + std::to_string(oid));
  EXPECT_NE(stopped.find("pos=-80"), std::string::npos) << stopped;
  // The homing switched the stall onto diag1 and spreadCycle on for the move, and
  // restored the driver afterwards.
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 1 0x00")), 0x4u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PA4 1 0x14")), 0u) << "tcoolthrs back to 0";
}

// A driver that never takes a write: the host gets ready (a failed start-up write is
// only logged), and the first enable of its motor shuts the printer down.
TEST_F(StepperDriversTest, ADriverThatIgnoresWritesShutsDownAtEnable) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("tmcspi deaf PA4 2 1"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(ChainConfig(board->Address())));
  EXPECT_TRUE(LogShows("TMC stepper_y failed to init: Unable to write tmc spi 'stepper_y' register CHOPCONF"))
      << LogTail();
  Type("SET_KINEMATIC_POSITION X=100 Y=100 Z=10\nG1 Y110 F3000\nM400");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; })) << LogTail();
  EXPECT_EQ(StateMessage().rfind("Unable to write tmc spi 'stepper_y' register CHOPCONF", 0), 0u) << StateMessage();
}

// A TMC5160, a TMC2240 and a TMC2660, each alone on its chip select.
std::string OtherDriversConfig(const std::string& serial) {
  return "[mcu]\nserial: " + serial + "\n" + kPrinter +
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc5160 stepper_x]\ncs_pin: PC2\nspi_bus: spi0\nrun_current: 1.0\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2240 stepper_y]\ncs_pin: PC3\nspi_bus: spi0\nrun_current: 1.0\n"
         "\n[stepper_z]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[tmc2660 stepper_z]\ncs_pin: PC4\nspi_bus: spi0\nrun_current: 1.0\nsense_resistor: 0.051\n"
         "\n[force_move]\nenable_force_move: True\n";
}

TEST_F(StepperDriversTest, Tmc5160Tmc2240AndTmc2660OnTheirChipSelects) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("tmcspi version PC2 1 0x30"), "ok");
  ASSERT_EQ(board->Control("tmcspi version PC3 1 0x40"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(OtherDriversConfig(board->Address())));

  // 1 A: the TMC5160's scaler 84 (0.075 ohm), the TMC2240's second current range and
  // the TMC2660's scale 13 (0.051 ohm, the 165 mV range).
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC2 1 0x0b")), 84u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC3 1 0x0a")) & 0x3, 1u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC3 1 0x0b")), 181u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC4 1 0x0c")) & 0x1F, 13u);
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC4 1 0x0e")) & 0x40, 0x40u) << "vsense";

  EXPECT_EQ(Gcode("SET_TMC_CURRENT STEPPER=stepper_z CURRENT=2.4"), "// Run Current: 2.40A\n");
  // The TMC2660's writes are not read back: they reach the chip at their print time.
  EXPECT_TRUE(WaitUntil([&] { return (RegValue(board->Control("tmcspi query PC4 1 0x0c")) & 0x1F) == 17u; }));
  EXPECT_EQ(RegValue(board->Control("tmcspi query PC4 1 0x0e")) & 0x40, 0u) << "the 310 mV range";
  const std::string status = Gcode("DUMP_TMC STEPPER=stepper_z REGISTER=READRSP@RDSEL2");
  EXPECT_EQ(status.rfind("// READRSP@RDSEL2: ", 0), 0u) << status;
  EXPECT_NE(status.find("se=17"), std::string::npos) << status;
  EXPECT_EQ(Gcode("DUMP_TMC STEPPER=stepper_x REGISTER=GLOBALSCALER"), "// GLOBALSCALER: 00000054 globalscaler=84\n");

  // Moving every motor enables the drivers and starts their periodic checks.
  EXPECT_EQ(Script("SET_KINEMATIC_POSITION X=100 Y=100 Z=10\nG1 X110 Y110 Z12 F3000\nM400"), "");
  EXPECT_EQ(State(), "ready") << StateMessage() << LogTail();
}

// Two manual steppers beside a cartesian printer; the belt homes on its own endstop.
std::string ManualStepperConfig(const std::string& serial) {
  return "[mcu]\nserial: " + serial + "\n" + kPrinter +
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[manual_stepper belt]\nstep_pin: PC6\ndir_pin: PC7\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB6\nvelocity: 20\naccel: 100\nposition_min: -20\nposition_max: 100\n"
         "\n[manual_stepper feeder]\nstep_pin: PC8\ndir_pin: PC9\nmicrosteps: 16\nrotation_distance: 40\n"
         "\n[force_move]\nenable_force_move: True\n";
}

TEST_F(StepperDriversTest, ManualStepperMovesHomesAndBecomesAGcodeAxis) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(ManualStepperConfig(board->Address())));
  const int belt = board->StepperOid("PC6");
  ASSERT_GE(belt, 0);
  auto steps = [&] {
    const std::string s = board->Control("query stepper " + std::to_string(belt));
    return std::stoll(s.substr(s.find("pos=") + 4));
  };

  // 80 steps a millimetre.
  EXPECT_EQ(Script("MANUAL_STEPPER STEPPER=belt SET_POSITION=50\nMANUAL_STEPPER STEPPER=belt MOVE=60\nM400"), "");
  EXPECT_EQ(steps(), 800);
  // Its endstop triggers 15 mm below.
  ASSERT_EQ(board->Control("endstop PB6 stepper " + std::to_string(belt) + " <= -400"), "ok");
  EXPECT_EQ(Script("MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=home MOVE=-20 SPEED=10"), "");
  EXPECT_NEAR(static_cast<double>(steps()), -400., 4.);
  EXPECT_EQ(Script("MANUAL_STEPPER STEPPER=belt STOP_ON_ENDSTOP=home MOVE=-20 SPEED=10"), "")
      << "a home that starts on the triggered endstop";

  // As the G-code axis A, ordinary moves drive it.
  EXPECT_EQ(Script("MANUAL_STEPPER STEPPER=belt SET_POSITION=0\nMANUAL_STEPPER STEPPER=belt GCODE_AXIS=a"), "");
  const long long before = steps();
  EXPECT_EQ(Script("G91\nG1 A12.5 F1200\nM400"), "");
  EXPECT_EQ(steps() - before, 1000);
  const std::pair<const char*, const char*> refused[] = {
      {"MANUAL_STEPPER STEPPER=belt MOVE=5", "Must unregister from gcode axis first"},
      {"MANUAL_STEPPER STEPPER=belt GCODE_AXIS=B", "Must unregister axis first"},
      {"MANUAL_STEPPER STEPPER=feeder GCODE_AXIS=A", "Axis 'A' already registered"},
      {"MANUAL_STEPPER STEPPER=feeder GCODE_AXIS=E", "Not a valid GCODE_AXIS"},
      {"MANUAL_STEPPER STEPPER=feeder GCODE_AXIS=AB", "Not a valid GCODE_AXIS"},
  };
  for (auto [line, want] : refused) EXPECT_EQ(Script(line), want) << line;
  // The tool head names its own coordinates in the refusal.
  EXPECT_EQ(Script("G1 A200 F1200").rfind("Move out of range: ", 0), 0u);
  EXPECT_EQ(Script("MANUAL_STEPPER STEPPER=belt GCODE_AXIS=\nMANUAL_STEPPER STEPPER=belt MOVE=0\nM400"), "");
  EXPECT_EQ(steps(), before);
}

}  // namespace
}  // namespace e2e

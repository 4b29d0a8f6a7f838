// The G28 overrides and the probes with pins of their own, end to end: the real zelto
// against the simulated board, whose BLTouch answers the pulses on its control pin and
// whose Smart Effector trains are read back from the control pin's level changes.
//
// The physical model is the homing suite's: at power-up X and Y stand 10 mm and Z 5 mm
// from their endstops (X and Y endstops trigger at or below 0 mm), and a probe's tip
// sits at the nozzle plus its offsets (x_offset 5, y_offset -3, z_offset 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

constexpr double kXYStep = 0.0125;  // 40 mm per turn, 3200 steps
constexpr double kZStep = 0.0025;   // 8 mm per turn

// A cartesian printer; Z's endstop is `z_endstop`, and `extra` is appended.
std::string Config(const std::string& serial, const std::string& z_endstop, const std::string& extra) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n"
         "max_z_velocity: 25\nmax_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: " +
         z_endstop + (z_endstop.starts_with("probe:") ? "" : "\nposition_endstop: 0") +
         "\nposition_max: 10\nhoming_speed: 5\nposition_min: -2\n" + extra;
}

double NumberAfter(const std::string& text, const std::string& key) {
  const auto pos = text.find(key);
  if (pos == std::string::npos) return NAN;
  return std::stod(text.substr(pos + key.size()));
}

// How often the board's BLTouch has seen `command`.
int CommandCount(const std::string& query, const std::string& command) {
  const double n = NumberAfter(query, " " + command + "=");
  return std::isnan(n) ? 0 : static_cast<int>(n);
}

class ProbingExtrasTest : public ZeltoBoardTest {
 protected:
  void Start(const std::string& z_endstop, const std::string& extra) {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address(), z_endstop, extra)));
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids_[pin] = board->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    BindEndstop("PB0", "PA0", -10, kXYStep);
    BindEndstop("PB1", "PA2", -10, kXYStep);
  }
  void BindEndstop(const std::string& pin, const std::string& step_pin, double mm_to_endstop, double step) {
    const long long steps = std::llround(mm_to_endstop / step);
    EXPECT_EQ(Board().Control("endstop " + pin + " stepper " + std::to_string(oids_.at(step_pin)) +
                              (steps < 0 ? " <= " : " >= ") + std::to_string(steps)),
              "ok");
  }
  // The probe on PB3 over a flat bed at `bed_z`.
  void BindProbe(double bed_z) {
    char line[256];
    std::snprintf(line, sizeof(line), "probe PB3 x 15 %d:%g y 7 %d:%g z 4 %d:%g", oids_.at("PA0"), kXYStep,
                  oids_.at("PA2"), kXYStep, oids_.at("PA4"), kZStep);
    ASSERT_EQ(Board().Control(line), "ok");
    ASSERT_EQ(Board().Control("bed PB3 flat " + std::to_string(bed_z)), "ok");
  }
  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = Board().Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  std::vector<double> Position() {
    const Value p = Member(Status("toolhead"), {"position"});
    std::vector<double> out;
    if (p.IsList()) {
      for (const Value& v : p.AsList()) out.push_back(v.IsNumber() ? v.AsNumber() : NAN);
    }
    return out;
  }
  std::string HomedAxes() {
    const Value v = Member(Status("toolhead"), {"homed_axes"});
    return v.IsText() ? v.AsText() : "?";
  }

  std::map<std::string, int> oids_;
};

constexpr const char* kBLTouch =
    "\n[bltouch]\ncontrol_pin: PC0\nsensor_pin: PB3\nx_offset: 5\ny_offset: -3\nz_offset: 1\nspeed: 5\n"
    "\n[safe_z_home]\nhome_xy_position: 10, 10\nz_hop: 2\n";

TEST_F(ProbingExtrasTest, ABLTouchPrinterHomesZThroughSafeZHome) {
  ASSERT_NO_FATAL_FAILURE(Start("probe:z_virtual_endstop", kBLTouch));
  ASSERT_NO_FATAL_FAILURE(BindProbe(0.5));
  ASSERT_EQ(Board().Control("bltouch PB3 PC0"), "ok");
  // The raise at connect reached the probe.
  EXPECT_EQ(CommandCount(Board().Control("bltouch PB3 query"), "pin_up"), 1);

  EXPECT_EQ(Script("G28 Z"), "Must home X and Y axes first");
  EXPECT_EQ(HomedAxes(), "") << "the hop's Z homing is forgotten again";
  EXPECT_EQ(Script("G28"), "") << LogTail();
  EXPECT_EQ(HomedAxes(), "xyz");
  Gcode("M400");
  const std::vector<double> pos = Position();
  ASSERT_GE(pos.size(), 3u);
  // Z was homed at (10, 10), then lifted to the hop height.
  EXPECT_NEAR(pos[0], 10, 1e-9);
  EXPECT_NEAR(pos[1], 10, 1e-9);
  EXPECT_NEAR(pos[2], 2, 1e-9);
  const std::string query = Board().Control("bltouch PB3 query");
  EXPECT_NE(query.find("state=stowed touch=0"), std::string::npos) << query;
  // Z homes in two touches (the second after the retract), each lowering and raising the pin.
  EXPECT_EQ(CommandCount(query, "pin_down"), 2) << query;
  EXPECT_EQ(CommandCount(query, "touch_mode"), 1) << "the sensor check before the first deploy: " << query;
  EXPECT_EQ(CommandCount(query, "pin_up"), 4) << "connect, the sensor check and the raise after each trigger: " << query;

  // The bed now lies at Z 0 where Z was homed.
  const std::string probe = Gcode("G1 X5 Y13 F3000\nPROBE");
  EXPECT_NEAR(NumberAfter(probe, "bed will contact at z="), 0, 2 * kZStep) << probe;
  EXPECT_NE(probe.find("// probe: at 10.000,10.000"), std::string::npos) << probe;
  EXPECT_EQ(CommandCount(Board().Control("bltouch PB3 query"), "touch_mode"), 1)
      << "no second sensor check within its period";
}

TEST_F(ProbingExtrasTest, ABLTouchThatCannotRaiseItsPinFailsAfterItsRetries) {
  ASSERT_NO_FATAL_FAILURE(Start("probe:z_virtual_endstop", kBLTouch));
  ASSERT_NO_FATAL_FAILURE(BindProbe(0.5));
  ASSERT_EQ(Board().Control("bltouch PB3 PC0"), "ok");
  ASSERT_EQ(Script("G28"), "") << LogTail();
  ASSERT_EQ(Board().Control("bltouch PB3 stuck"), "ok");
  // The failing PROBE drops the rest of the terminal's input, so its answer is read as
  // it comes.
  ASSERT_TRUE(Type("G1 X5 Y13 Z5 F3000\nPROBE"));
  const std::string out = ReadTerminal("!! BLTouch failed to raise probe\n", 60s);
  EXPECT_NE(out.find("// Failed to verify BLTouch probe is raised; retrying.\n"
                     "// Failed to verify BLTouch probe is raised; retrying.\n"),
            std::string::npos)
      << out << LogTail();
  const std::string query = Board().Control("bltouch PB3 query");
  EXPECT_NE(query.find("state=alarm"), std::string::npos) << query;
  EXPECT_EQ(CommandCount(query, "reset"), 2) << "one reset before each retry: " << query;
  EXPECT_EQ(State(), "ready");
}

TEST_F(ProbingExtrasTest, HomingOverrideRunsItsScriptForItsAxes) {
  ASSERT_NO_FATAL_FAILURE(Start("PB2",
                                "\n[homing_override]\naxes: z\nset_position_z: 5\n"
                                "gcode:\n  G28 Y\n  G28 X\n  RESPOND MSG=\"override {rawparams}\"\n"
                                "\n[respond]\n"));
  // X alone goes straight to the homing below.
  EXPECT_EQ(Gcode("G28 X"), "");
  EXPECT_EQ(HomedAxes(), "x");
  // Z runs the script, whose own G28s home X and Y; Z is taken as 5 and homed.
  EXPECT_EQ(Gcode("G28 Z"), "echo: override Z\n");
  EXPECT_EQ(HomedAxes(), "xyz");
  const std::vector<double> pos = Position();
  ASSERT_GE(pos.size(), 3u);
  EXPECT_NEAR(pos[2], 5, 1e-9);
  EXPECT_EQ(Gcode("G28"), "echo: override \n");
}

TEST_F(ProbingExtrasTest, TheSmartEffectorProgramsItsSensitivityOverItsControlPin) {
  ASSERT_NO_FATAL_FAILURE(Start("probe:z_virtual_endstop",
                                "\n[smart_effector]\npin: PB3\ncontrol_pin: !PC1\nz_offset: 0.1\n"
                                "probe_accel: 500\n"));
  EXPECT_EQ(Gcode("RESET_SMART_EFFECTOR"), "// SmartEffector sensitivity was reset\n");
  EXPECT_EQ(Board().Control("effector PC1"), "effector PC1 bytes=131,131");
  EXPECT_EQ(Gcode("SET_SMART_EFFECTOR SENSITIVITY=40 RECOVERY_TIME=0"),
            "// SmartEffector:\n// sensitivity: 40\n// probing accelartion: 500.000\n// probe recovery time disabled\n");
  EXPECT_EQ(Board().Control("effector PC1"), "effector PC1 bytes=131,131,105,40,215");
  EXPECT_EQ(Duty("PC1"), 1.) << "an inverted pin rests high";
}

TEST_F(ProbingExtrasTest, EndstopPhaseHomesEveryTimeToTheSamePhase) {
  ASSERT_NO_FATAL_FAILURE(Start("PB2", "\n[endstop_phase stepper_x]\n\n[endstop_phase]\n"));
  EXPECT_EQ(Gcode("ENDSTOP_PHASE_CALIBRATE"), "// No steppers found. (Be sure to home at least once.)\n");
  ASSERT_EQ(Script("G28 X"), "");
  Gcode("M400");
  // The host's X less the board's count: what the phase correction keeps.
  auto frame = [&] {
    const std::vector<double> pos = Position();
    return (pos.empty() ? NAN : pos[0]) - BoardSteps("PA0") * kXYStep;
  };
  const double first = frame();
  const Value status = Status("endstop_phase");
  const Value x = Member(status, {"last_home", "stepper_x"});
  ASSERT_TRUE(x.IsMap());
  const int phase = static_cast<int>(Member(x, {"phase"}).AsNumber());
  EXPECT_EQ(Member(x, {"phases"}).AsNumber(), 64);

  // The endstop now triggers 3 microsteps later: still the same phase, so X keeps its
  // relation to the motor.
  BindEndstop("PB0", "PA0", -10 + 3 * kXYStep, kXYStep);
  ASSERT_EQ(Script("G28 X"), "");
  Gcode("M400");
  EXPECT_NEAR(frame(), first, 1e-9);
  const std::string stats = Gcode("ENDSTOP_PHASE_CALIBRATE STEPPER=stepper_x");
  EXPECT_NE(stats.find("stepper_x: trigger_phase="), std::string::npos) << stats;
  EXPECT_NE(stats.find("// The SAVE_CONFIG command will update the printer config\n"
                       "// file with these parameters and restart the printer.\n"),
            std::string::npos)
      << stats;
  // Half an electrical cycle away is beyond any correction.
  BindEndstop("PB0", "PA0", -10 + 32 * kXYStep, kXYStep);
  const std::string error = Script("G28 X");
  EXPECT_EQ(error.rfind("Endstop stepper_x incorrect phase (got ", 0), 0u) << error;
  EXPECT_NE(error.find(" vs " + std::to_string(phase) + ")"), std::string::npos) << error;
}

}  // namespace
}  // namespace e2e
